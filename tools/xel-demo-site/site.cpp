/*
 * Serves a set of demo web sites from one server, picking the site for each request by its Host
 * header. The constructor turns the relying-party and ID list records into one Host record per
 * host name, with the paths of its sign-in, security-code, registration and ID pages. Handle
 * routes each request to a page handler. The handlers share the cookie sessions and the registered
 * credentials, both kept under mutex_, and call the provisioning service's verify URL with the
 * lock released. Each handler leaves a note in a thread-local string for the request log line and
 * writes a verdict line for every decision a site makes.
 */
#include "site.h"

#include <openssl/rand.h>

#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "deviceid/device_identifier.h"
#include "deviceid/hardware_part.h"

namespace xeldemo {

using xel::relyingparty::FormElementRef;
using xel::relyingparty::XELIDRelyingParty;
using xel::relyingparty::XELRelyingParty;

namespace {

// The note the current request's handler leaves for its log line; being thread_local, each server
// thread has its own, and TakeNote empties it so the next request on that thread starts with none.
thread_local std::string g_note;

struct Url {
  std::string host;  // with the port when the URL gives one
  std::string path;  // from the first "/" after the host, without the query
  std::string query;
};

// Only absolute http(s) addresses; parameter patterns ("?step=otp") name
// no page of their own.
std::optional<Url> ParseUrl(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const size_t hostStart = scheme + 3;
  size_t hostEnd = text.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = text.size();
  Url url;
  url.host = text.substr(hostStart, hostEnd - hostStart);
  if (url.host.empty()) return std::nullopt;
  std::string rest = text.substr(hostEnd);
  // The fragment is cut before the query is split off, so "?step=otp#x" gives the query "step=otp"
  // and the fragment reaches neither field.
  if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  const size_t q = rest.find('?');
  url.path = rest.substr(0, q);
  if (q != std::string::npos) url.query = rest.substr(q + 1);
  if (url.path.empty()) url.path = "/";
  return url;
}

// Replaces the five characters that HTML gives meaning to, so the result can sit in element text
// and inside attribute values quoted with either quote; every other byte, UTF-8 included, passes
// unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The form field an element posts: its name, or its ID when it has no name.
std::string FieldName(const FormElementRef& ref, const std::string& fallback) {
  // Example: a record with ID "otp" and no name posts as "otp"; a record naming neither posts
  // under the handler's fallback, such as "securityCode", which is also the name the handler reads
  // back.
  if (!ref.Name.empty()) return ref.Name;
  if (!ref.ID.empty()) return ref.ID;
  return fallback;
}

// An input as the record names it (id and name attributes as given).
std::string Input(const FormElementRef& ref, const std::string& fallback, const std::string& label,
                  const std::string& extra = "") {
  // The label wraps the input, so clicking the text focuses it. `extra` is added inside the tag as
  // it is, which is how callers add type="password" or readonly.
  std::string html = "<label>" + Escape(label) + " <input";
  if (!ref.ID.empty()) html += " id=\"" + Escape(ref.ID) + "\"";
  html += " name=\"" + Escape(FieldName(ref, fallback)) + "\" autocomplete=\"off\"" + extra + ">";
  return html + "</label>";
}

// A submit button as the record names it; a record without one gets a
// button of our own.
std::string SubmitButton(const FormElementRef& ref, const std::string& label) {
  // The id and name attributes appear only when the record gives them, so the page holds exactly
  // the button the record describes.
  std::string html = "<input type=\"submit\"";
  if (!ref.ID.empty()) html += " id=\"" + Escape(ref.ID) + "\"";
  if (!ref.Name.empty()) html += " name=\"" + Escape(ref.Name) + "\"";
  return html + " value=\"" + Escape(label) + "\">";
}

// A form with no name or no ID in the record gets no such attribute; the action is always set, so
// the form posts back to a path that Handle routes.
std::string FormOpen(const std::string& name, const std::string& id, const std::string& action) {
  std::string html = "<form method=\"post\" action=\"" + Escape(action) + "\"";
  if (!name.empty()) html += " name=\"" + Escape(name) + "\"";
  if (!id.empty()) html += " id=\"" + Escape(id) + "\"";
  return html + ">";
}

std::string Masked(const std::string& code) {
  // Keeps only the last two characters, for messages and the page: "123456" becomes "****56",
  // while a code of two characters or fewer is shown all stars.
  if (code.size() <= 2) return std::string(code.size(), '*');
  return std::string(code.size() - 2, '*') + code.substr(code.size() - 2);
}

// How many codes a registration asks for: the count is read as unsigned, so
// 2 and above (and negative numbers) mean two.
int CodesRequired(const XELRelyingParty& rp) {
  // Worked values: a count of 0 or 1 asks for one code, 2 or 5 for two, and -1 becomes 4294967295
  // as unsigned, so it also asks for two.
  return static_cast<std::uint32_t>(rp.RegistrationPage.NumberOfOTPRequired) >= 2 ? 2 : 1;
}

std::string Hex(const std::uint8_t* data, size_t size) {
  // Two lowercase digits per byte, high nibble first: the byte 0xa5 gives "a5". Session cookie
  // values and machine digests are both written this way.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

const char kStyle[] =
    "body{font-family:DejaVu Sans,Arial,sans-serif;margin:0;background:#f4f5f7;color:#222}"
    "header{color:#fff;padding:14px 24px;display:flex;gap:18px;align-items:baseline}"
    "header b{font-size:22px}header .host{opacity:.8;font-size:13px}"
    "header nav{margin-left:auto}header a{color:#fff;margin-left:14px;font-size:14px}"
    "main{max-width:640px;margin:24px auto;background:#fff;padding:20px 28px;border-radius:6px;"
    "box-shadow:0 1px 3px rgba(0,0,0,.15)}"
    "h1{font-size:22px;margin-top:0}label{display:block;margin:10px 0}"
    "label input{display:block;width:100%;padding:7px;font-size:15px;box-sizing:border-box;"
    "margin-top:3px;font-family:DejaVu Sans Mono,monospace}"
    "input[type=submit],button{padding:8px 18px;font-size:15px;margin-top:8px;cursor:pointer}"
    ".good,.bad,.note{padding:10px 14px;border-radius:4px;margin:12px 0;font-size:14px;"
    "word-break:break-word}"
    ".good{background:#e3f5e6;border-left:5px solid #2e8540}"
    ".bad{background:#fbe7e6;border-left:5px solid #c0392b}"
    ".note{background:#eef3fb;border-left:5px solid #4a78c2}"
    "footer{max-width:640px;margin:0 auto 24px;font-size:13px;color:#555}"
    "footer button{font-size:13px;padding:4px 10px}";

// Shows a device identifier the add-on appends (a hidden input at the end
// of the body, after the page has loaded), copies it into the page's own
// ID inputs and has the site read it; and answers "Check this page".
const char kScript[] = R"JS(
(function(){
  var panel=document.getElementById('xel-demo-device');
  var idPage=document.body.getAttribute('data-id-page')==='1';
  function say(kind,text){panel.hidden=false;panel.className=kind;panel.textContent=text;}
  if(idPage) say('note','Waiting for the device identifier from the add-on...');
  var tries=0;
  function look(){
    var e=document.getElementById('KRVN_XEL_IADID_ID');
    if(!e){
      if(++tries<150) setTimeout(look,100);
      else if(idPage) say('bad','No device identifier arrived.');
      return;
    }
    document.querySelectorAll('[data-device-id]').forEach(function(i){i.value=e.value;});
    say('note','Device identifier received from the add-on; the site reads it...');
    fetch('/.xel-demo/device-id',{method:'POST',headers:{'Content-Type':'text/plain'},body:e.value})
      .then(function(r){return r.json();})
      .then(function(j){
        if(!j.ok){say('bad','The site could not read the device identifier: '+j.error);return;}
        say(j.forThisSite?'good':'bad','Device identifier read by the site: made for '+j.domain+
          (j.forThisSite?' (this site)':' (NOT this site)')+' at '+j.time+'; hardware source: '+
          j.source+'; machine digest '+j.digest.substring(0,16)+'...'+
          (j.sibling?'; sibling ID '+j.sibling:''));
      })
      .catch(function(x){say('bad','The site did not answer: '+x);});
  }
  look();
  document.getElementById('xel-demo-check').addEventListener('click',function(){
    var filled=[];
    document.querySelectorAll('input').forEach(function(i){
      if(i.type!=='submit'&&i.type!=='button'&&i.type!=='hidden'&&i.value) filled.push(i.name||i.id);
    });
    var added=!!document.getElementById('KRVN_XEL_IADID_ID');
    document.getElementById('xel-demo-check-result').textContent=
      (!filled.length&&!added)?'untouched: no input filled, no device identifier added':
      'touched:'+(filled.length?' filled '+filled.join(', '):'')+(added?' device identifier added':'');
  });
})();
)JS";

// Header colours, handed out in the order hosts are created: the third host gets the third colour,
// and the sixth starts again at the first.
const char* const kColours[] = {"#1f4e79", "#6a2c70", "#2d6a4f", "#8a4b08", "#444"};

}  // namespace

// One record per served host name. Both rp and id can be set when a host appears in both lists.
// The paths come only from list addresses on this host, so a record whose pages span two hosts
// gives each host just its own pages.
struct Site::Host {
  std::string name;
  std::string organization;
  std::string colour;
  std::optional<XELRelyingParty> rp;
  std::optional<XELIDRelyingParty> id;
  bool unlisted = false;
  std::string loginPath;  // where the sign-in form posts
  std::string codePath, codeQuery, registrationPath;
  std::set<std::string> idPaths;

  // Example: codePath "/login" and codeQuery "step=otp" give "/login?step=otp". Handle matches
  // req.path only, so the query never changes which handler answers.
  std::string CodeTarget() const {
    return codeQuery.empty() ? codePath : codePath + "?" + codeQuery;
  }
};

// Posts the credential as "token" and the code as "code" in a form body to base plus path, with a
// bearer key when one was read. Waiting is capped at 3 seconds to connect and 10 seconds to read.
// Callers pass one code per call and map the outcome to their own messages.
Verifier::Outcome Verifier::Verify(const std::string& token, const std::string& code,
                                   std::string* detail) const {
  httplib::Client client(base);
  client.set_connection_timeout(3, 0);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
  auto result =
      client.Post(path.c_str(), headers, httplib::Params{{"token", token}, {"code", code}});
  // Transport failures give Unreachable rather than Rejected, so the page says the site cannot
  // check codes now instead of blaming the code.
  if (!result) {
    std::string why;
    switch (result.error()) {
      case httplib::Error::Connection:
        why = "no connection";
        break;
      case httplib::Error::ConnectionTimeout:
      case httplib::Error::Read:
        why = "no answer in time";
        break;
      default:
        why = httplib::to_string(result.error());
    }
    *detail = "the provisioning service at " + base + " does not answer (" + why + ")";
    return Outcome::Unreachable;
  }
  // A 401 gets a message of its own because it points at the --verify-key-file setting, not at the
  // code.
  if (result->status == 401) {
    *detail = "the provisioning service does not take this site's key (--verify-key-file)";
    return Outcome::Failed;
  }
  if (result->status != 200) {
    *detail = "the provisioning service answered HTTP " + std::to_string(result->status);
    return Outcome::Failed;
  }
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  // Only a JSON object with a boolean "accepted" counts as an answer; anything else, an HTML error
  // page for example, is Failed.
  if (!answer.is_object() || !answer.contains("accepted") || !answer["accepted"].is_boolean()) {
    *detail = "the provisioning service's answer is not understood";
    return Outcome::Failed;
  }
  *detail = answer.value("detail", "");
  return answer["accepted"].get<bool>() ? Outcome::Accepted : Outcome::Rejected;
}

Site::Site(const xel::relyingparty::XELRelyingPartyList& sites,
           const xel::relyingparty::XELRelyingPartyList& ids, std::vector<std::string> unlisted,
           Verifier verifier, std::map<std::string, std::string> users)
    : verifier_(std::move(verifier)), users_(std::move(users)) {
  // Finds or creates the host of that name. The first record to name a host fixes its organization
  // and colour. The Host objects live in owned_ as unique_ptrs, so the raw pointers in hosts_ stay
  // valid as owned_ grows.
  auto host = [this](const std::string& name, const std::string& organization) -> Host* {
    auto it = hosts_.find(name);
    if (it != hosts_.end()) return it->second;
    owned_.push_back(std::make_unique<Host>());
    Host* h = owned_.back().get();
    h->name = name;
    h->organization = organization;
    h->colour = kColours[(owned_.size() - 1) % std::size(kColours)];
    hosts_[name] = h;
    hostOrder_.push_back(name);
    return h;
  };
  // Fills the record's paths that lie on this host. The first login URL and the first code URL on
  // the host win; the code query is kept for CodeTarget. A host reached only through a code or
  // registration URL still gets "/signin" as the place its sign-in form posts to.
  auto place = [&](const XELRelyingParty& rp, Host* h) {
    h->rp = rp;
    for (const std::string& u : rp.LoginPage.LoginPageURLs) {
      const auto url = ParseUrl(u);
      if (url && url->host == h->name && h->loginPath.empty()) h->loginPath = url->path;
    }
    for (const std::string& u : rp.LoginPage.CodePageURLs) {
      const auto url = ParseUrl(u);
      if (url && url->host == h->name && h->codePath.empty()) {
        h->codePath = url->path;
        h->codeQuery = url->query;
      }
    }
    const auto reg = ParseUrl(rp.RegistrationPage.RegistrationURL);
    if (reg && reg->host == h->name) h->registrationPath = reg->path;
    if (h->loginPath.empty()) h->loginPath = "/signin";
  };
  // Every host named by a record's login, code or registration addresses gets a Host. Only the
  // first record met for a host is placed on it, because `!h->rp` skips the later ones.
  for (const auto& [domain, rp] : sites.RelyingParties) {
    std::vector<std::string> urls = rp.LoginPage.LoginPageURLs;
    urls.insert(urls.end(), rp.LoginPage.CodePageURLs.begin(), rp.LoginPage.CodePageURLs.end());
    // An empty or relative registration URL fails ParseUrl below and makes no host.
    urls.push_back(rp.RegistrationPage.RegistrationURL);
    for (const std::string& u : urls) {
      const auto url = ParseUrl(u);
      if (!url) continue;
      Host* h = host(url->host, rp.Organization.empty() ? domain : rp.Organization);
      if (!h->rp) place(rp, h);
    }
  }
  // Every ID page address adds its path. A second ID record for the same host replaces h->id but
  // keeps the paths collected before.
  for (const auto& [domain, id] : ids.IdRelyingParties) {
    for (const std::string& u : id.IdPageURLs) {
      const auto url = ParseUrl(u);
      if (!url) continue;
      Host* h = host(url->host, id.Organization.empty() ? domain : id.Organization);
      h->id = id;
      h->idPaths.insert(url->path);
    }
  }
  // A site in no list, built like the first relying party's.
  for (const std::string& name : unlisted) {
    Host* h = host(name, "Unlisted Example Site");
    h->unlisted = true;
    // The record with the most pages of its own: sign-in, code and
    // registration pages at absolute addresses.
    const XELRelyingParty* model = nullptr;
    // best starts at -1, so the first candidate is taken even with no absolute page. The strict >
    // keeps the earlier of two records with the same count: a record with one login, one code and
    // one registration page (3) beats one with two login pages (2).
    int best = -1;
    for (const auto& [domain, candidate] : sites.RelyingParties) {
      int pages = 0;
      for (const auto& u : candidate.LoginPage.LoginPageURLs) pages += ParseUrl(u) ? 1 : 0;
      for (const auto& u : candidate.LoginPage.CodePageURLs) pages += ParseUrl(u) ? 1 : 0;
      pages += ParseUrl(candidate.RegistrationPage.RegistrationURL) ? 1 : 0;
      if (pages > best) best = pages, model = &candidate;
    }
    // model stays null only when the relying-party list has no records; the unlisted host then has
    // no rp and is served like an ID site.
    if (model != nullptr) {
      XELRelyingParty rp = *model;
      rp.Domain = name;
      auto moved = [&](const std::string& u) {
        const auto url = ParseUrl(u);
        return url ? "https://" + name + url->path + (url->query.empty() ? "" : "?" + url->query)
                   : u;
      };
      for (auto& u : rp.LoginPage.LoginPageURLs) u = moved(u);
      for (auto& u : rp.LoginPage.CodePageURLs) u = moved(u);
      rp.RegistrationPage.RegistrationURL = moved(rp.RegistrationPage.RegistrationURL);
      place(rp, h);
    }
  }
}

Site::~Site() = default;

std::string Site::TakeNote() {
  std::string note;
  note.swap(g_note);
  return note;
}

// Cuts the text to its first 300 bytes and turns control bytes and DEL into '?', so a Host header
// or path with a line break stays on one log line. Bytes of 0x80 and up pass through.
std::string Site::LogSafe(const std::string& text) {
  std::string out = text.substr(0, 300);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void Site::Verdict(const std::string& host, const std::string& text) {
  std::cerr << "xel-demo-site: verdict: " + LogSafe(host) + ": " + LogSafe(text) + "\n"
            << std::flush;
}

// The pattern ".*" sends every GET and POST path to Handle; requests with other methods match
// neither route.
void Site::Install(httplib::Server* server) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
}

// Callers hold mutex_. Every "xel_demo_session=" in the Cookie header is tried, but only at the
// start or after ' ' or ';', so a cookie such as "my_xel_demo_session=" is not read. The first
// value naming a live session wins. With `create`, 16 random bytes become a 32-digit hex cookie. A
// failure of the random generator returns null, which SignIn answers with status 500.
Site::Session* Site::FindSession(const httplib::Request& req, httplib::Response& res, bool create) {
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = "xel_demo_session=";
  for (size_t at = cookies.find(key); at != std::string::npos; at = cookies.find(key, at + 1)) {
    if (at != 0 && cookies[at - 1] != ' ' && cookies[at - 1] != ';') continue;
    const size_t start = at + key.size();
    // Without a following ';' the length wraps to a huge number, and substr then stops at the end
    // of the header, so the last cookie is read whole.
    const std::string value = cookies.substr(start, cookies.find(';', start) - start);
    auto it = sessions_.find(value);
    if (it != sessions_.end()) return &it->second;
  }
  if (!create) return nullptr;
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return nullptr;
  // A demo keeps a bounded number of sessions: the oldest cookies' go first.
  if (sessions_.size() >= kMaxSessions) {
    sessions_.erase(sessionOrder_.front());
    sessionOrder_.erase(sessionOrder_.begin());
  }
  const std::string value = Hex(random, sizeof random);
  sessionOrder_.push_back(value);
  res.set_header("Set-Cookie",
                 "xel_demo_session=" + value + "; Path=/; Secure; HttpOnly; SameSite=Lax");
  // operator[] default-constructs the new session, which starts signed out with no code pending.
  return &sessions_[value];
}

// body is put in unescaped, so callers escape what they add to it. data-id-page tells kScript
// whether to report the wait for a device identifier. The Account and Sign out links appear only
// on relying-party hosts.
std::string Site::Page(const Host& host, const std::string& title, const std::string& body,
                       bool idPage) const {
  std::string nav = "<a href=\"/\">Start</a>";
  if (host.rp) nav += "<a href=\"/account\">Account</a><a href=\"/signout\">Sign out</a>";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + Escape(title) + " - " +
         Escape(host.organization) + "</title><style>" + kStyle +
         "</style></head><body data-id-page=\"" + (idPage ? "1" : "0") +
         "\"><header style=\"background:" + host.colour + "\"><b>" + Escape(host.organization) +
         "</b><span class=\"host\">https://" + Escape(host.name) + "</span><nav>" + nav +
         "</nav></header><main><h1>" + Escape(title) + "</h1>" +
         "<div id=\"xel-demo-device\" hidden></div>" + body +
         "</main><footer><button type=\"button\" "
         "id=\"xel-demo-check\">Check this page</button> <span id=\"xel-demo-check-result\">"
         "</span></footer><script>" +
         kScript + "</script></body></html>";
}

// Host must match a list's host exactly, port included: with a record at "bank.test", a request
// with "Host: bank.test:443" gets the 404. The order of the checks decides who wins when paths
// coincide. The device-identifier endpoint comes first on every host. On relying-party hosts the
// sign-in routes come before the ID pages, so an ID page at "/" on such a host shows the sign-in
// form.
void Site::Handle(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.get_header_value("Host");
  auto it = hosts_.find(name);
  if (it == hosts_.end()) {
    res.status = 404;
    res.set_content("xel-demo-site serves no site called '" + name + "'\n", "text/plain");
    g_note = "no such site";
    return;
  }
  const Host& host = *it->second;
  const std::string& path = req.path;
  const bool post = req.method == "POST";
  if (post && path == "/.xel-demo/device-id") return DeviceIdentifier(host, req, res);
  if (host.rp) {
    if (path == "/" && !post) {
      std::lock_guard lock(mutex_);
      return StartPage(host, FindSession(req, res, false), req, res);
    }
    if (path == host.loginPath) {
      if (post) return SignIn(host, req, res);
      std::lock_guard lock(mutex_);
      return StartPage(host, FindSession(req, res, false), req, res);
    }
    if (!host.codePath.empty() && path == host.codePath) return CodePage(host, req, res);
    if (!host.registrationPath.empty() && path == host.registrationPath)
      return RegistrationPage(host, req, res);
    if (path == "/account") return AccountPage(host, req, res);
    if (path == "/signout") {
      std::lock_guard lock(mutex_);
      // Sign-out resets the session in place and keeps its cookie, so a later sign-in reuses the
      // same entry.
      if (Session* session = FindSession(req, res, false)) *session = Session();
      res.set_redirect("/", 303);
      return;
    }
  }
  if (host.idPaths.count(path) != 0) return IdPage(host, path, req, res);
  // Hosts without a relying party, ID sites, get a list of their ID pages at "/".
  if (path == "/" && !post) {
    std::string links;
    for (const std::string& p : host.idPaths)
      links += "<li><a href=\"" + Escape(p) + "\">" + Escape(p) + "</a></li>";
    res.set_content(Page(host, "Welcome", "<ul>" + links + "</ul>", false), "text/html");
    return;
  }
  if (path == "/en/help" && !post) {
    // A page with a field named "securityCode" that no list names, for watching that the add-on
    // leaves unlisted pages alone.
    res.set_content(
        Page(host, "Help and contact",
             "<p>A page of this site that no list names: the add-on leaves it alone.</p>"
             "<form method=\"post\" action=\"/en/help\"><label>Your question "
             "<input id=\"question\" name=\"question\"></label><label>Reference "
             "<input id=\"otp-code\" name=\"securityCode\"></label>"
             "<input type=\"submit\" id=\"ask\" value=\"Send\"></form>",
             false),
        "text/html");
    return;
  }
  res.status = 404;
  res.set_content(
      Page(host, "Not found", "<p>This site has no page " + Escape(path) + ".</p>", false),
      "text/html");
}

// session may be null and only adds the "signed in as" note. The user input is fixed, and the
// password input takes its id and name from the record, which is where SignIn reads it.
void Site::StartPage(const Host& host, Session* session, const httplib::Request& req,
                     httplib::Response& res, const std::string& error) {
  const XELRelyingParty& rp = *host.rp;
  std::string body;
  if (!error.empty()) body += "<div class=\"bad\">" + Escape(error) + "</div>";
  if (session && session->signedIn)
    body += "<div class=\"note\">You are signed in as " + Escape(session->user) +
            ". <a href=\"/account\">Your account</a></div>";
  body += "<p>Sign in to " + Escape(host.organization) + " with your user name and password.</p>";
  body += FormOpen("signIn", "sign-in-form", host.loginPath) +
          "<label>User name <input id=\"user\" name=\"user\" autocomplete=\"off\"></label>" +
          Input(rp.LoginPage.PasswordInput, "password", "Password", " type=\"password\"") +
          "<input type=\"submit\" id=\"sign-in\" value=\"Sign in\"></form>";
  // The sign-in form can also appear on an ID page path; the flag then lets the script wait for
  // the identifier there too.
  const bool idPage = host.idPaths.count(req.path) != 0;
  res.set_content(Page(host, "Sign in", body, idPage), "text/html");
}

void Site::SignIn(const Host& host, const httplib::Request& req, httplib::Response& res) {
  const XELRelyingParty& rp = *host.rp;
  const std::string user = req.get_param_value("user");
  const std::string password =
      req.get_param_value(FieldName(rp.LoginPage.PasswordInput, "password"));
  // The lock is held from the password check to the end. SignIn never calls the provisioning
  // service, so nothing slow runs under it.
  std::lock_guard lock(mutex_);
  auto known = users_.find(user);
  if (known == users_.end() || known->second != password) {
    g_note = "sign-in refused";
    // The user name is cut to 64 bytes for the verdict; the password never reaches the log.
    Verdict(host.name, "sign-in as '" + user.substr(0, 64) + "' refused: wrong user or password");
    return StartPage(host, nullptr, req, res, "Wrong user name or password.");
  }
  Session* session = FindSession(req, res, true);
  if (session == nullptr) {
    res.status = 500;
    return;
  }
  *session = Session();
  session->user = user;
  auto credential = credentials_.find({rp.Domain, user});
  // A user with a credential on record for this domain must enter a security code, but only when
  // this host has a code page; otherwise the password alone signs them in.
  if (credential != credentials_.end() && !host.codePath.empty()) {
    session->codePending = true;
    g_note = "password accepted, security code due";
    Verdict(host.name, "password of " + user + " accepted; a security code is due");
    res.set_redirect(host.CodeTarget(), 303);
    return;
  }
  session->signedIn = true;
  session->method = "the password";
  g_note = "signed in with the password";
  Verdict(host.name, user + " signed in with the password (no XEL credential on record)");
  const std::string body =
      "<div class=\"good\">Hello " + Escape(user) +
      ", you are signed in with your password.</div><p>XEL security codes are not set up for "
      "this account yet: with the XEL Access add-on, register your credential on the "
      "<a href=\"" +
      Escape(host.registrationPath.empty() ? "/" : host.registrationPath) +
      "\">registration page</a>, and sign in with a security code from then on.</p>";
  // The count of matching ID paths, 0 or 1, converts to the bool idPage.
  res.set_content(Page(host, "Signed in with your password", body, host.idPaths.count(req.path)),
                  "text/html");
}

// The form posts to CodeTarget, query included, with the record's OTP form, input and submit
// button, which are the elements the add-on looks for.
std::string Site::CodeForm(const Host& host, const std::string& error) const {
  const XELRelyingParty& rp = *host.rp;
  std::string body;
  if (!error.empty()) body += "<div class=\"bad\">" + Escape(error) + "</div>";
  body += "<p>Your password was accepted. Enter the security code of your XEL credential.</p>" +
          FormOpen(rp.LoginPage.OTPForm.Name, rp.LoginPage.OTPForm.ID, host.CodeTarget()) +
          Input(rp.LoginPage.OTPInput, "securityCode", "Security code") +
          SubmitButton(rp.LoginPage.Submit, "Verify") + "</form>";
  return Page(host, "Security code", body, false);
}

// The lock is held while the session is read, released during the call to the provisioning service
// (up to about 13 seconds) and taken again afterwards. Holding it throughout would stall every
// other request to every site while a code is checked.
void Site::CodePage(const Host& host, const httplib::Request& req, httplib::Response& res) {
  const XELRelyingParty& rp = *host.rp;
  std::string user, credential;
  {
    std::lock_guard lock(mutex_);
    Session* session = FindSession(req, res, false);
    if (session == nullptr || !session->codePending) {
      const bool signedIn = session && session->signedIn;
      g_note = "no sign-in under way";
      res.set_content(
          Page(host, "Security code",
               signedIn ? "<div class=\"note\">You are signed in already. <a href=\"/account\">"
                          "Your account</a></div>"
                        : "<div class=\"note\">Sign in with your password first. <a href=\"/\">"
                          "Sign in</a></div>",
               false),
          "text/html");
      return;
    }
    if (req.method != "POST") {
      g_note = "asks for the security code";
      res.set_content(CodeForm(host, ""), "text/html");
      return;
    }
    user = session->user;
    auto it = credentials_.find({rp.Domain, user});
    if (it != credentials_.end()) credential = it->second;
  }
  const std::string code = req.get_param_value(FieldName(rp.LoginPage.OTPInput, "securityCode"));
  std::string error, detail;
  Verifier::Outcome outcome = Verifier::Outcome::Rejected;
  // An empty code is refused without a call to the service; a Failed or Unreachable outcome falls
  // into the default branch.
  if (code.empty()) {
    error = "No security code was entered.";
  } else {
    outcome = verifier_.Verify(credential, code, &detail);
    switch (outcome) {
      case Verifier::Outcome::Accepted:
        break;
      case Verifier::Outcome::Rejected:
        error = "The security code " + Masked(code) + " was not accepted (" + detail + ").";
        break;
      default:
        error = "The site cannot check security codes right now: " + detail + ".";
    }
  }
  std::lock_guard lock(mutex_);
  Session* session = FindSession(req, res, false);
  // Between the two locked steps the session may have been evicted, reset by sign-out or signed in
  // as someone else; a changed or missing session gets a redirect to "/" and nothing is recorded.
  if (session == nullptr || session->user != user) {
    res.set_redirect("/", 303);
    return;
  }
  if (!error.empty()) {
    g_note = "security code refused";
    Verdict(host.name, "security code of " + user +
                           " refused: " + (detail.empty() ? std::string("none entered") : detail));
    res.set_content(CodeForm(host, error), "text/html");
    return;
  }
  // The verdict stays on the session and is shown on every visit to the account page until the
  // session is reset.
  session->codePending = false;
  session->signedIn = true;
  session->method = "the password and a security code";
  session->verdictGood = true;
  session->verdict = "Signed in: the security code " + Masked(code) + " of credential " +
                     credential + " was verified by the provisioning service.";
  g_note = "security code accepted";
  Verdict(host.name, user + " signed in: security code of credential " + credential +
                         " verified by the provisioning service");
  res.set_redirect("/account", 303);
}

std::string Site::RegistrationForm(const Host& host, const std::string& error) const {
  const auto& page = host.rp->RegistrationPage;
  std::string body;
  if (!error.empty()) body += "<div class=\"bad\">" + Escape(error) + "</div>";
  // CodesRequired decides both which inputs the form shows and how many codes RegistrationPage
  // reads back, so the two always agree.
  const int codes = CodesRequired(*host.rp);
  body += "<p>Set up XEL sign-in: enter your credential ID and " +
          std::string(codes == 2 ? "two consecutive security codes" : "a security code") +
          " of your XEL credential.</p>" + FormOpen(page.Form, "", host.registrationPath) +
          Input(page.CredentialIDFormInput, "credentialId", "Credential ID") +
          Input(page.OTPInput, "code1", codes == 2 ? "First security code" : "Security code");
  if (codes == 2) body += Input(page.SecondOTPInput, "code2", "Second security code");
  body += SubmitButton(page.Submit, "Register") + "</form>";
  return Page(host, "Register your XEL credential", body, false);
}

// Uses the same lock, call, re-lock pattern as CodePage. The credential ID is whatever the user
// typed; only the codes are checked with the service.
void Site::RegistrationPage(const Host& host, const httplib::Request& req, httplib::Response& res) {
  const auto& page = host.rp->RegistrationPage;
  std::string user;
  {
    std::lock_guard lock(mutex_);
    Session* session = FindSession(req, res, false);
    if (session == nullptr || !session->signedIn) {
      g_note = "nobody signed in";
      res.set_content(Page(host, "Register your XEL credential",
                           "<div class=\"note\">Sign in with your password first. "
                           "<a href=\"/\">Sign in</a></div>",
                           false),
                      "text/html");
      return;
    }
    if (req.method != "POST") {
      g_note = "asks for credential ID and codes";
      res.set_content(RegistrationForm(host, ""), "text/html");
      return;
    }
    user = session->user;
  }
  const std::string credential =
      req.get_param_value(FieldName(page.CredentialIDFormInput, "credentialId"));
  std::vector<std::string> codes = {req.get_param_value(FieldName(page.OTPInput, "code1"))};
  if (CodesRequired(*host.rp) == 2)
    codes.push_back(req.get_param_value(FieldName(page.SecondOTPInput, "code2")));
  std::string error, detail;
  // The whole form is checked before any code goes to the service: an
  // accepted code is used up, and would be lost to a form refused later.
  auto which = [&](size_t i) {
    return codes.size() == 2 ? std::string(i == 0 ? "first " : "second ") : std::string();
  };
  // Only the first missing field is reported: an empty credential ID hides a missing code.
  if (credential.empty()) error = "No credential ID was entered.";
  for (size_t i = 0; error.empty() && i < codes.size(); ++i)
    if (codes[i].empty()) error = "The " + which(i) + "security code is missing.";
  // Codes are verified in order and the loop stops at the first failure. With two codes, a first
  // code accepted and a second rejected still refuses the form, and the first code has already
  // been spent.
  for (size_t i = 0; error.empty() && i < codes.size(); ++i) {
    const Verifier::Outcome outcome = verifier_.Verify(credential, codes[i], &detail);
    if (outcome == Verifier::Outcome::Rejected)
      error = "The " + which(i) + "security code " + Masked(codes[i]) + " was not accepted (" +
              detail + ").";
    else if (outcome != Verifier::Outcome::Accepted)
      error = "The site cannot check security codes right now: " + detail + ".";
  }
  std::lock_guard lock(mutex_);
  Session* session = FindSession(req, res, false);
  if (session == nullptr || session->user != user) {
    res.set_redirect("/", 303);
    return;
  }
  if (!error.empty()) {
    g_note = "registration refused";
    Verdict(host.name, "registration for " + user + " refused: " + error);
    res.set_content(RegistrationForm(host, error), "text/html");
    return;
  }
  // The key is the record's Domain and the user, so hosts sharing one record share the credential,
  // and a new registration replaces the old one.
  credentials_[{host.rp->Domain, user}] = credential;
  session->verdictGood = true;
  session->verdict = "Registration confirmed: credential " + credential + " is on record for " +
                     user + "; the provisioning service accepted " +
                     (codes.size() == 2 ? "both security codes" : "the security code") +
                     ". From now on you sign in with a security code.";
  g_note = "registration confirmed";
  Verdict(host.name, "registration of credential " + credential + " for " + user + " confirmed (" +
                         std::to_string(codes.size()) +
                         " code(s) verified by the provisioning service)");
  res.set_redirect("/account", 303);
}

void Site::AccountPage(const Host& host, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  Session* session = FindSession(req, res, false);
  if (session == nullptr || !session->signedIn) {
    g_note = "nobody signed in";
    res.set_content(
        Page(host, "Your account",
             "<div class=\"note\">Nobody is signed in. <a href=\"/\">Sign in</a></div>", false),
        "text/html");
    return;
  }
  std::string body;
  if (!session->verdict.empty())
    body += "<div class=\"" + std::string(session->verdictGood ? "good" : "bad") + "\">" +
            Escape(session->verdict) + "</div>";
  body += "<p>Signed in as <b>" + Escape(session->user) + "</b> with " + Escape(session->method) +
          ".</p>";
  // The credential is looked up by the record's Domain, so one registered through a registration
  // page on another host of the same record shows here too.
  auto credential = credentials_.find({host.rp->Domain, session->user});
  body += credential == credentials_.end()
              ? "<p>No XEL credential is on record for this account.</p>"
              : "<p>XEL credential on record: <b>" + Escape(credential->second) + "</b>.</p>";
  g_note = "account of " + session->user;
  res.set_content(Page(host, "Your account", body, false), "text/html");
}

// A POST reads the identifier from the record's ID input, or "deviceId", decodes it, and compares
// the domain it was made for with the ID record's Domain. A GET shows a form whose readonly input
// carries data-device-id, which kScript fills with the value the add-on appends.
void Site::IdPage(const Host& host, const std::string& path, const httplib::Request& req,
                  httplib::Response& res) {
  const XELIDRelyingParty& id = *host.id;
  const std::string field = FieldName(id.IDInput, "deviceId");
  if (req.method == "POST") {
    const std::string identifier = req.get_param_value(field);
    std::string domain, error;
    xel::deviceid::DeviceIdentifierBlock block;
    std::string body;
    if (identifier.empty()) {
      body = "<div class=\"bad\">The form arrived without a device identifier.</div>";
      Verdict(host.name, "form received without a device identifier");
    } else if (!xel::deviceid::DecodeDeviceIdentifier(identifier, &domain, &block, &error)) {
      body =
          "<div class=\"bad\">The device identifier could not be read: " + Escape(error) + "</div>";
      Verdict(host.name, "device identifier unreadable: " + error);
    } else {
      const std::time_t made = block.Time;
      std::tm tm{};
      // The identifier's time is shown in UTC with gmtime_r, which fills the local tm without
      // shared state; the 40-byte buffer holds "YYYY-MM-DD HH:MM:SS UTC" for four-digit years.
      gmtime_r(&made, &tm);
      char when[40];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
      body = std::string("<div class=\"") + (domain == id.Domain ? "good" : "bad") +
             "\">Received with the form: a device identifier made for " + Escape(domain) +
             (domain == id.Domain ? " (this site)" : " (another site)") + ".</div><ul><li>made " +
             when +
             "</li><li>hardware source: " + Escape(xel::deviceid::SourceKindName(block.Kind)) +
             " (" + std::to_string(block.Kind) + ")</li><li>machine digest: <code>" +
             Hex(block.Digest.data(), block.Digest.size()) + "</code></li><li>sibling ID: " +
             Escape(block.SiblingId.empty() ? "none" : block.SiblingId) + "</li></ul>";
      Verdict(host.name, "form received with a device identifier for " + domain + " (source " +
                             xel::deviceid::SourceKindName(block.Kind) + ")");
    }
    g_note = "form with device identifier";
    res.set_content(Page(host, "Thank you", body, false), "text/html");
    return;
  }
  const std::string body =
      "<p>" + Escape(host.organization) +
      " asks for this device's identifier; the XEL Access add-on provides it.</p>" +
      FormOpen(id.XELIDForm.Name, id.XELIDForm.ID, path) +
      "<label>E-mail <input id=\"email\" name=\"email\" autocomplete=\"off\"></label>" +
      Input(id.IDInput, "deviceId", "Device identifier (filled in by the page)",
            " readonly data-device-id") +
      "<input type=\"submit\" id=\"continue\" value=\"Continue\"></form>";
  g_note = "ID page";
  res.set_content(Page(host, "Device check", body, true), "text/html");
}

// Answers the page script's POST with JSON: on success the domain, whether it matches this host's
// ID record, the time, the hardware source, the digest and the sibling ID; on failure the
// decoder's error. A host with no ID record compares against an empty domain.
void Site::DeviceIdentifier(const Host& host, const httplib::Request& req, httplib::Response& res) {
  nlohmann::json answer;
  std::string domain, error;
  xel::deviceid::DeviceIdentifierBlock block;
  // A body over 4096 bytes is refused before decoding.
  if (req.body.size() > 4096) {
    answer = {{"ok", false}, {"error", "longer than any identifier"}};
  } else if (!xel::deviceid::DecodeDeviceIdentifier(req.body, &domain, &block, &error)) {
    answer = {{"ok", false}, {"error", error}};
  } else {
    const std::time_t made = block.Time;
    std::tm tm{};
    gmtime_r(&made, &tm);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    const std::string expected = host.id ? host.id->Domain : "";
    answer = {{"ok", true},
              {"domain", domain},
              {"forThisSite", domain == expected},
              {"time", when},
              {"source", std::string(xel::deviceid::SourceKindName(block.Kind)) + " (" +
                             std::to_string(block.Kind) + ")"},
              {"digest", Hex(block.Digest.data(), block.Digest.size())},
              {"sibling", block.SiblingId}};
    Verdict(host.name, "page received a device identifier for " + domain +
                           (domain == expected ? " (this site)" : " (NOT this site)") +
                           ", source " + xel::deviceid::SourceKindName(block.Kind));
  }
  g_note = answer["ok"].get<bool>() ? "device identifier read" : "device identifier unreadable";
  // error_handler_t::replace writes invalid UTF-8 from the decoder's output as U+FFFD instead of
  // throwing during dump.
  res.set_content(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

}  // namespace xeldemo
