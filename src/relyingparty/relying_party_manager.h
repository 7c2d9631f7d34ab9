// The relying-party managers: each owns a list, the last URL that matched and
// the record that matched, and answers the page questions of the
// browser side. An empty URL in any call stands for the last URL that
// matched; when there is none the call answers as for a page of no site.
//
// A process has two: GetRelyingPartyManager (the relying-party list, "Xel.xwl")
// and GetIdRelyingPartyManager (the ID list, "Xid.xwl"), each created and
// loaded on first use and kept until the process ends. Every member locks the
// manager, so browser threads and RPC threads may call at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "relyingparty/host_index.h"
#include "relyingparty/list_file.h"
#include "relyingparty/registry_handler.h"
#include "relyingparty/relying_party.h"

namespace xel::relyingparty {

enum class ListKind { RelyingParty, Id };

class CRelyingPartyManager {
 public:
  // A manager over the lists given. Persisted marks save the relying-party
  // list to `savePath` through `file`; with no path they change memory only
  // and report failure. The list given stands for the file as it is now: a
  // save re-reads the file only when it changes after this moment.
  explicit CRelyingPartyManager(XELRelyingPartyList relyingPartyList = {},
                                XELRelyingPartyList idList = {},
                                std::filesystem::path savePath = {},
                                std::shared_ptr<ListFile> file = DefaultListFile());

  // The manager of one list file: `path` is loaded once into the
  // relying-party list (RelyingParty, which also saves back to `path`) or the
  // ID list (Id, which never writes).
  static std::unique_ptr<CRelyingPartyManager> FromFile(
      ListKind kind, const std::filesystem::path& path,
      std::shared_ptr<ListFile> file = DefaultListFile());

  CRelyingPartyManager(const CRelyingPartyManager&) = delete;
  CRelyingPartyManager& operator=(const CRelyingPartyManager&) = delete;

  // ---- relying-party list ----
  // True when the page belongs to a listed site; the URL and the record
  // become the last URL and current record.
  bool IsRelyingParty(const std::string& url);
  bool IsCodePage(const std::string& url);
  bool IsLoginPage(const std::string& url);
  bool IsRegistered(const std::string& url);
  bool IsNeverOffer(const std::string& url);
  bool IsRegistrationFilled(const std::string& url);
  bool IsOfferDismissed(const std::string& url);
  bool IsAutoFillCode(const std::string& url);
  bool IsAutoFillRegistration(const std::string& url);
  std::int32_t GetNumberOfOTPRequired(const std::string& url);
  // The site's registration address adapted to the page.
  bool GetRegistrationURL(const std::string& url, std::string* registrationUrl);
  bool GetDomain(const std::string& url, std::string* text);

  bool GetOTPInputName(const std::string& url, std::string* text);
  bool GetOTPInputID(const std::string& url, std::string* text);
  bool GetOTPFormName(const std::string& url, std::string* text);
  bool GetOTPFormID(const std::string& url, std::string* text);
  bool GetSubmitName(const std::string& url, std::string* text);
  bool GetSubmitID(const std::string& url, std::string* text);
  bool GetPasswordInputName(const std::string& url, std::string* text);

  bool GetRegistrationFormName(const std::string& url, std::string* text);
  bool GetRegistrationFormID(const std::string& url, std::string* text);  // always ""
  bool GetCredentialIDFormInputName(const std::string& url, std::string* text);
  bool GetCredentialIDFormInputID(const std::string& url, std::string* text);
  bool GetRegistrationOTPInputName(const std::string& url, std::string* text);
  bool GetRegistrationOTPInputID(const std::string& url, std::string* text);
  bool GetSecondOTPInputName(const std::string& url, std::string* text);
  bool GetSecondOTPInputID(const std::string& url, std::string* text);
  bool GetRegistrationSubmitName(const std::string& url, std::string* text);
  bool GetRegistrationSubmitID(const std::string& url, std::string* text);

  // Per-site flags. Each sets the flag in the current record and in the list
  // when the URL matches. RegistrationFilled and OfferDismissed last for the
  // process; Registered and NeverOffer are saved with the whole list. True
  // when the URL matched and, for the saved flags, the save succeeded.
  //
  // Other processes (the list producer, an admin, other browser processes)
  // write the same file, so a save takes the inter-process lock of the file,
  // re-reads the file when it changed since this manager last read or wrote
  // it, sets this process's flags on the fresh list and saves that; the
  // manager's list then follows the fresh one (keeping the flags that live
  // only in memory). A file that changed and can no longer be read, or was
  // removed, is never overwritten: the save fails and the flag stays in
  // memory, to be saved with the next flag. A site the fresh list no longer
  // holds is not put back.
  bool MarkRegistrationFilled(const std::string& url);
  bool MarkOfferDismissed(const std::string& url);
  bool MarkRegistered(const std::string& url);
  bool MarkNeverOffer(const std::string& url);

  // ---- ID list ----
  bool IsIdRelyingParty(const std::string& url);
  bool IsIdPage(const std::string& url);
  bool GetIdDomain(const std::string& url, std::string* text);
  bool GetIDInputName(const std::string& url, std::string* text);
  bool GetIDInputID(const std::string& url, std::string* text);

  // Snapshots for tools and tests.
  XELRelyingPartyList RelyingPartyList() const;
  XELRelyingPartyList IdList() const;
  std::string LastURL() const;
  std::string LastIdURL() const;
  std::optional<XELRelyingParty> CurrentRecord() const;
  std::optional<XELIDRelyingParty> CurrentIdRecord() const;

  // The switches (read afresh on every call).
  CRegistryHandler& Settings() { return settings_; }

 private:
  // The domain walk; `effective` receives the page URL the answer is for
  // (the last URL when `url` is empty).
  bool MatchLocked(const std::string& url, std::string* effective);
  bool MatchIdLocked(const std::string& url, std::string* effective);
  bool Text(const std::string& url, std::string* text,
            std::string (*field)(const XELRelyingParty&));
  bool IdText(const std::string& url, std::string* text,
              std::string (*field)(const XELIDRelyingParty&));
  bool Flag(const std::string& url, bool (*field)(const XELRelyingParty&));
  bool Mark(const std::string& url, bool XELRelyingParty::*flag, bool save);
  bool SaveMarked(const std::string& domain);
  // Replaces the relying-party list with one read from the file, carrying
  // over the in-memory flags and the persisted flags not yet saved.
  void FollowLocked(XELRelyingPartyList fresh);

  // A persisted flag set by this process and not yet saved.
  struct UnsavedMark {
    std::string domain;
    bool XELRelyingParty::*flag;
  };

  mutable std::mutex mutex_;
  std::string lastUrl_;
  std::string lastIdUrl_;
  // The record that matched last: the map entry itself, null before the
  // first match. Changes go into the entry, so it never differs from the list.
  XELRelyingParty* current_ = nullptr;
  XELRelyingPartyList list_;
  // The lookups of the domain walk; each follows its map (rebuilt when the
  // list is replaced, told of every key the map gains).
  HostIndex<XELRelyingParty> index_;
  XELIDRelyingParty* currentId_ = nullptr;
  XELRelyingPartyList idList_;
  HostIndex<XELIDRelyingParty> idIndex_;
  CRegistryHandler settings_;
  std::filesystem::path savePath_;
  std::shared_ptr<ListFile> file_;

  // One save at a time in this process; guards the members below. Taken
  // before mutex_, never after it.
  std::mutex saveMutex_;
  platform::FileStamp loadedStamp_;  // the file version the list reflects
  std::vector<UnsavedMark> unsaved_;
};

// Creates a manager on first use, exactly once even when several threads ask
// at the same time; every caller gets the same manager.
class LazyManager {
 public:
  using Factory = std::function<std::unique_ptr<CRelyingPartyManager>()>;
  explicit LazyManager(Factory factory) : factory_(std::move(factory)) {}
  CRelyingPartyManager* Get();

 private:
  std::once_flag once_;
  Factory factory_;
  std::unique_ptr<CRelyingPartyManager> manager_;
};

// The process's relying-party manager (loaded from Xel.xwl on first call).
CRelyingPartyManager* GetRelyingPartyManager();
// The process's ID manager (loaded from Xid.xwl on first call).
CRelyingPartyManager* GetIdRelyingPartyManager();

}  // namespace xel::relyingparty
