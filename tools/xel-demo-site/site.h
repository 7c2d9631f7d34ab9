// The sites of a relying-party list and an ID list, as their web servers
// would serve them. Every page's element names and IDs are the ones the
// records give, so the add-on finds on these pages what the lists promise.
//
// A relying party's host serves:
//   /                      start page with the sign-in form (user, password)
//   login page             (LoginPageURLs[0]) the same form; POSTed to, it
//                          signs the user in with the password and, when a
//                          credential is on record, sends them on to the
//                          code page
//   code page              (the first absolute CodePageURLs entry) asks for the
//                          security code and has the provisioning service
//                          verify it
//   registration page      (RegistrationURL) takes the credential ID and one
//                          or two codes, each verified the same way
//   /account               what the site knows: who is signed in, how, and
//                          the last verdict
//   /signout
// An ID site's host serves each of its IdPageURLs that is not one of the
// above as a form with the record's ID input, which the page's own script
// fills from the hidden input the add-on appends; submitted, the site shows
// the identifier decoded as a receiving service reads it.
// Every page carries a "Check this page" button that tells whether any input
// was filled or a device identifier added (for pages the add-on must leave
// alone), and a script that shows a device identifier the moment the add-on
// appends one. Extra hosts listed with `--unlisted` serve the bank-like pages
// of a site that is in no list.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "relyingparty/relying_party.h"

namespace xeldemo {

// Where a security code goes to be checked: the provisioning service's
// POST /verify (form fields token and code; JSON answer with "accepted").
struct Verifier {
  std::string base;  // scheme://host:port
  std::string path;  // /verify
  std::string key;   // the site's relying-party key, sent as "Authorization: Bearer KEY"
  enum class Outcome { Accepted, Rejected, Unreachable, Failed };
  Outcome Verify(const std::string& token, const std::string& code, std::string* detail) const;
};

class Site {
 public:
  Site(const xel::relyingparty::XELRelyingPartyList& sites,
       const xel::relyingparty::XELRelyingPartyList& ids, std::vector<std::string> unlisted,
       Verifier verifier, std::map<std::string, std::string> users);
  ~Site();

  // Every host name the sites answer to (with a port where the lists give
  // one), in list order.
  const std::vector<std::string>& Hosts() const { return hostOrder_; }
  // Routes every request by its Host header.
  void Install(httplib::Server* server);
  // The request's note for the log line (set by the handler; no secrets).
  static std::string TakeNote();
  // `text` for a log line: at most 300 bytes, control characters as '?', so
  // that nothing a request carries can start a line of its own.
  static std::string LogSafe(const std::string& text);

 private:
  struct Host;
  struct Session {
    std::string user;
    bool codePending = false;  // password accepted, security code still due
    bool signedIn = false;
    std::string method;   // "the password", or with "and a security code"
    std::string verdict;  // the last verdict, shown on /account
    bool verdictGood = false;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  void StartPage(const Host& host, Session* session, const httplib::Request& req,
                 httplib::Response& res, const std::string& error = "");
  void SignIn(const Host& host, const httplib::Request& req, httplib::Response& res);
  void CodePage(const Host& host, const httplib::Request& req, httplib::Response& res);
  void RegistrationPage(const Host& host, const httplib::Request& req, httplib::Response& res);
  void AccountPage(const Host& host, const httplib::Request& req, httplib::Response& res);
  void IdPage(const Host& host, const std::string& path, const httplib::Request& req,
              httplib::Response& res);
  void DeviceIdentifier(const Host& host, const httplib::Request& req, httplib::Response& res);

  // The session of the request's cookie, made (and its cookie set) when
  // `create`. Null without one. Called with mutex_ held.
  Session* FindSession(const httplib::Request& req, httplib::Response& res, bool create);
  std::string Page(const Host& host, const std::string& title, const std::string& body,
                   bool idPage) const;
  std::string CodeForm(const Host& host, const std::string& error) const;
  std::string RegistrationForm(const Host& host, const std::string& error) const;
  // One line about a verdict of the site, for the log (never a code).
  static void Verdict(const std::string& host, const std::string& text);

  std::vector<std::string> hostOrder_;
  std::map<std::string, Host*> hosts_;
  std::vector<std::unique_ptr<Host>> owned_;
  Verifier verifier_;
  std::map<std::string, std::string> users_;  // name → password

  std::mutex mutex_;
  static constexpr size_t kMaxSessions = 4096;
  std::map<std::string, Session> sessions_;  // by cookie value
  std::vector<std::string> sessionOrder_;    // cookie values, oldest first
  // (relying party's Domain, user) → credential ID on record
  std::map<std::pair<std::string, std::string>, std::string> credentials_;
};

}  // namespace xeldemo
