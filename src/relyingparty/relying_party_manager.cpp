#include "relyingparty/relying_party_manager.h"

#include "relyingparty/url_rules.h"

namespace xel::relyingparty {

namespace {

// Resolves an empty URL to the last one; false when there is none.
bool Effective(const std::string& url, const std::string& last, std::string* out) {
  if (url.empty()) {
    if (last.empty()) return false;
    *out = last;
  } else {
    *out = url;
  }
  return true;
}

// The domain walk over one map, looked up through its index. `last` and
// `current` (the matched entry's record) change only on success.
template <typename Record>
bool MatchInMap(const std::string& url, const HostIndex<Record>& index, std::string* last,
                Record** current, std::string* effective) {
  std::string page;
  if (!Effective(url, *last, &page)) return false;
  if (page == *last && *current != nullptr) {  // the same page again: the current record answers
    *effective = std::move(page);
    return true;
  }
  std::string s = page;
  for (;;) {
    std::string candidate;
    bool changed = NextDomainCandidate(s, &candidate);
    s = std::move(candidate);
    if (auto* entry = index.Find(s)) {
      *current = &entry->second;
      *last = page;
      *effective = std::move(page);
      return true;
    }
    if (!changed) return false;
  }
}

}  // namespace

CRelyingPartyManager::CRelyingPartyManager(XELRelyingPartyList relyingPartyList,
                                           XELRelyingPartyList idList,
                                           std::filesystem::path savePath,
                                           std::shared_ptr<ListFile> file)
    : list_(std::move(relyingPartyList)),
      idList_(std::move(idList)),
      savePath_(std::move(savePath)),
      file_(std::move(file)) {
  index_ = HostIndex<XELRelyingParty>(list_.RelyingParties);
  idIndex_ = HostIndex<XELIDRelyingParty>(idList_.IdRelyingParties);
  if (!savePath_.empty() && file_) loadedStamp_ = file_->Stamp(savePath_);
}

std::unique_ptr<CRelyingPartyManager> CRelyingPartyManager::FromFile(
    ListKind kind, const std::filesystem::path& path, std::shared_ptr<ListFile> file) {
  // A missing or damaged file leaves the list empty: every page is then a
  // page of no site, which is the safe answer.
  XELRelyingPartyList loaded;
  // The stamp is taken before the read: a file replaced in between is read
  // again at the first save, never missed.
  platform::FileStamp stamp;
  if (file && !path.empty()) stamp = file->Stamp(path);
  if (file && !path.empty()) file->Load(path, &loaded);
  if (kind == ListKind::RelyingParty) {
    auto manager = std::make_unique<CRelyingPartyManager>(std::move(loaded), XELRelyingPartyList{},
                                                          path, std::move(file));
    manager->loadedStamp_ = stamp;
    return manager;
  }
  return std::make_unique<CRelyingPartyManager>(XELRelyingPartyList{}, std::move(loaded),
                                                std::filesystem::path{}, std::move(file));
}

bool CRelyingPartyManager::MatchLocked(const std::string& url, std::string* effective) {
  return MatchInMap(url, index_, &lastUrl_, &current_, effective);
}

bool CRelyingPartyManager::MatchIdLocked(const std::string& url, std::string* effective) {
  return MatchInMap(url, idIndex_, &lastIdUrl_, &currentId_, effective);
}

// ---- relying-party queries ----

bool CRelyingPartyManager::IsRelyingParty(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchLocked(url, &page);
}

bool CRelyingPartyManager::IsCodePage(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchLocked(url, &page) && MatchUrlPatterns(page, current_->LoginPage.CodePageURLs);
}

bool CRelyingPartyManager::IsLoginPage(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchLocked(url, &page) && MatchUrlPatterns(page, current_->LoginPage.LoginPageURLs);
}

bool CRelyingPartyManager::Flag(const std::string& url, bool (*field)(const XELRelyingParty&)) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchLocked(url, &page) && field(*current_);
}

bool CRelyingPartyManager::IsRegistered(const std::string& url) {
  return Flag(url, [](const XELRelyingParty& r) { return r.Registered; });
}

bool CRelyingPartyManager::IsNeverOffer(const std::string& url) {
  return Flag(url, [](const XELRelyingParty& r) { return r.NeverOffer; });
}

bool CRelyingPartyManager::IsRegistrationFilled(const std::string& url) {
  return Flag(url, [](const XELRelyingParty& r) { return r.RegistrationFilled; });
}

bool CRelyingPartyManager::IsOfferDismissed(const std::string& url) {
  return Flag(url, [](const XELRelyingParty& r) { return r.OfferDismissed; });
}

bool CRelyingPartyManager::IsAutoFillCode(const std::string& url) {
  return Flag(url, [](const XELRelyingParty& r) { return r.LoginPage.AutoFillCode; });
}

bool CRelyingPartyManager::IsAutoFillRegistration(const std::string& url) {
  return Flag(url,
              [](const XELRelyingParty& r) { return r.RegistrationPage.AutoFillRegistration; });
}

std::int32_t CRelyingPartyManager::GetNumberOfOTPRequired(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchLocked(url, &page) ? current_->RegistrationPage.NumberOfOTPRequired : 0;
}

bool CRelyingPartyManager::GetRegistrationURL(const std::string& url,
                                              std::string* registrationUrl) {
  std::lock_guard lock(mutex_);
  std::string page;
  if (!MatchLocked(url, &page)) return false;
  *registrationUrl = AdaptRegistrationURL(page, current_->RegistrationPage.RegistrationURL);
  return true;
}

bool CRelyingPartyManager::Text(const std::string& url, std::string* text,
                                std::string (*field)(const XELRelyingParty&)) {
  std::lock_guard lock(mutex_);
  std::string page;
  if (!MatchLocked(url, &page)) return false;
  *text = field(*current_);
  return true;
}

#define XEL_RP_TEXT(Name, expr)                                                         \
  bool CRelyingPartyManager::Name(const std::string& url, std::string* text) {          \
    return Text(url, text, [](const XELRelyingParty& r) { return std::string(expr); }); \
  }

XEL_RP_TEXT(GetDomain, r.Domain)
XEL_RP_TEXT(GetOTPInputName, r.LoginPage.OTPInput.Name)
XEL_RP_TEXT(GetOTPInputID, r.LoginPage.OTPInput.ID)
XEL_RP_TEXT(GetOTPFormName, r.LoginPage.OTPForm.Name)
XEL_RP_TEXT(GetOTPFormID, r.LoginPage.OTPForm.ID)
XEL_RP_TEXT(GetSubmitName, r.LoginPage.Submit.Name)
XEL_RP_TEXT(GetSubmitID, r.LoginPage.Submit.ID)
XEL_RP_TEXT(GetPasswordInputName, r.LoginPage.PasswordInput.Name)
XEL_RP_TEXT(GetRegistrationFormName, r.RegistrationPage.Form)
XEL_RP_TEXT(GetCredentialIDFormInputName, r.RegistrationPage.CredentialIDFormInput.Name)
XEL_RP_TEXT(GetCredentialIDFormInputID, r.RegistrationPage.CredentialIDFormInput.ID)
XEL_RP_TEXT(GetRegistrationOTPInputName, r.RegistrationPage.OTPInput.Name)
XEL_RP_TEXT(GetRegistrationOTPInputID, r.RegistrationPage.OTPInput.ID)
XEL_RP_TEXT(GetSecondOTPInputName, r.RegistrationPage.SecondOTPInput.Name)
XEL_RP_TEXT(GetSecondOTPInputID, r.RegistrationPage.SecondOTPInput.ID)
XEL_RP_TEXT(GetRegistrationSubmitName, r.RegistrationPage.Submit.Name)
XEL_RP_TEXT(GetRegistrationSubmitID, r.RegistrationPage.Submit.ID)

#undef XEL_RP_TEXT

// The registration form is known by name only; its ID is always empty.
bool CRelyingPartyManager::GetRegistrationFormID(const std::string& url, std::string* text) {
  return Text(url, text, [](const XELRelyingParty&) { return std::string(); });
}

// ---- mutators ----

bool CRelyingPartyManager::Mark(const std::string& url, bool XELRelyingParty::*flag, bool save) {
  std::unique_lock saving(saveMutex_, std::defer_lock);
  if (save) saving.lock();
  std::string domain;
  {
    std::lock_guard lock(mutex_);
    std::string page;
    if (!MatchLocked(url, &page)) return false;
    // The flag goes into the map under the record's Domain, so later matches
    // of the same site see it. The current record is normally that very
    // entry. A record found under a key other than its Domain stays as it is
    // there; the flagged copy is stored under its Domain (replacing or
    // adding that entry) and becomes the current record.
    if (auto* own = index_.Find(current_->Domain); own != nullptr && &own->second == current_) {
      current_->*flag = true;
    } else {
      XELRelyingParty flagged = *current_;
      flagged.*flag = true;
      index_.Reserve(index_.size() + 1);  // so that the map never holds a key the index lacks
      auto [entry, added] =
          list_.RelyingParties.insert_or_assign(current_->Domain, std::move(flagged));
      if (added) index_.Add(*entry);
      current_ = &entry->second;
    }
    if (!save) return true;
    if (!file_ || savePath_.empty()) return false;
    domain = current_->Domain;
    unsaved_.push_back({domain, flag});
  }
  return SaveMarked(domain);
}

bool CRelyingPartyManager::SaveMarked(const std::string& domain) {
  // Without the lock another saver could slip its write between this
  // process's read and write and have it undone.
  platform::ProcessLock fileLock;
  if (!file_->Lock(savePath_, &fileLock)) return false;
  const platform::FileStamp stamp = file_->Stamp(savePath_);
  XELRelyingPartyList toSave;
  if (stamp != loadedStamp_) {
    // Someone else wrote the file since this process read it: their list is
    // the one to change. A list that is gone or cannot be read is left alone
    // rather than replaced by this process's older copy.
    if (!stamp.exists) return false;
    XELRelyingPartyList fresh;
    if (!file_->Load(savePath_, &fresh)) return false;
    std::lock_guard lock(mutex_);
    FollowLocked(std::move(fresh));
    loadedStamp_ = stamp;
    if (!list_.RelyingParties.contains(domain)) return false;  // the site was taken off the list
    toSave = list_;
  } else {
    std::lock_guard lock(mutex_);
    toSave = list_;
  }
  if (!file_->Save(savePath_, toSave)) return false;
  loadedStamp_ = file_->Stamp(savePath_);
  unsaved_.clear();
  return true;
}

void CRelyingPartyManager::FollowLocked(XELRelyingPartyList fresh) {
  auto& sites = fresh.RelyingParties;
  for (auto& [domain, record] : sites) {
    if (auto old = list_.RelyingParties.find(domain); old != list_.RelyingParties.end()) {
      record.RegistrationFilled = old->second.RegistrationFilled;
      record.OfferDismissed = old->second.OfferDismissed;
    }
  }
  std::erase_if(unsaved_, [&](const UnsavedMark& mark) {
    auto it = sites.find(mark.domain);
    if (it == sites.end()) return true;
    it->second.*mark.flag = true;
    return false;
  });
  // The current record follows its site into the fresh list. When the site
  // is gone the cached match goes too, so the next query walks the fresh list.
  XELRelyingParty* current = nullptr;
  if (current_ != nullptr) {
    if (auto it = sites.find(current_->Domain); it != sites.end()) current = &it->second;
  }
  // The index is built before anything changes. Moving the map keeps its
  // entries where they are, so the index and the current record, which point
  // into it, stay valid in list_.
  HostIndex<XELRelyingParty> index(sites);
  list_ = std::move(fresh);
  index_ = std::move(index);
  current_ = current;
  if (current_ == nullptr) lastUrl_.clear();
}

bool CRelyingPartyManager::MarkRegistrationFilled(const std::string& url) {
  return Mark(url, &XELRelyingParty::RegistrationFilled, false);
}

bool CRelyingPartyManager::MarkOfferDismissed(const std::string& url) {
  return Mark(url, &XELRelyingParty::OfferDismissed, false);
}

bool CRelyingPartyManager::MarkRegistered(const std::string& url) {
  return Mark(url, &XELRelyingParty::Registered, true);
}

bool CRelyingPartyManager::MarkNeverOffer(const std::string& url) {
  return Mark(url, &XELRelyingParty::NeverOffer, true);
}

// ---- ID list ----

bool CRelyingPartyManager::IsIdRelyingParty(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchIdLocked(url, &page);
}

bool CRelyingPartyManager::IsIdPage(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::string page;
  return MatchIdLocked(url, &page) && MatchUrlPatterns(page, currentId_->IdPageURLs);
}

bool CRelyingPartyManager::IdText(const std::string& url, std::string* text,
                                  std::string (*field)(const XELIDRelyingParty&)) {
  std::lock_guard lock(mutex_);
  std::string page;
  if (!MatchIdLocked(url, &page)) return false;
  *text = field(*currentId_);
  return true;
}

bool CRelyingPartyManager::GetIdDomain(const std::string& url, std::string* text) {
  return IdText(url, text, [](const XELIDRelyingParty& r) { return r.Domain; });
}

bool CRelyingPartyManager::GetIDInputName(const std::string& url, std::string* text) {
  return IdText(url, text, [](const XELIDRelyingParty& r) { return r.IDInput.Name; });
}

bool CRelyingPartyManager::GetIDInputID(const std::string& url, std::string* text) {
  return IdText(url, text, [](const XELIDRelyingParty& r) { return r.IDInput.ID; });
}

// ---- snapshots ----

XELRelyingPartyList CRelyingPartyManager::RelyingPartyList() const {
  std::lock_guard lock(mutex_);
  return list_;
}

XELRelyingPartyList CRelyingPartyManager::IdList() const {
  std::lock_guard lock(mutex_);
  return idList_;
}

std::string CRelyingPartyManager::LastURL() const {
  std::lock_guard lock(mutex_);
  return lastUrl_;
}

std::string CRelyingPartyManager::LastIdURL() const {
  std::lock_guard lock(mutex_);
  return lastIdUrl_;
}

std::optional<XELRelyingParty> CRelyingPartyManager::CurrentRecord() const {
  std::lock_guard lock(mutex_);
  if (current_ == nullptr) return std::nullopt;
  return *current_;
}

std::optional<XELIDRelyingParty> CRelyingPartyManager::CurrentIdRecord() const {
  std::lock_guard lock(mutex_);
  if (currentId_ == nullptr) return std::nullopt;
  return *currentId_;
}

// ---- the process's managers ----

CRelyingPartyManager* LazyManager::Get() {
  std::call_once(once_, [this] { manager_ = factory_(); });
  return manager_.get();
}

// The process's managers live as long as the process: tab and init threads
// the browser never joins may still use them while the process exits, so
// they are never destroyed by exit handlers.
CRelyingPartyManager* GetRelyingPartyManager() {
  static LazyManager* const manager = new LazyManager([] {
    return CRelyingPartyManager::FromFile(ListKind::RelyingParty,
                                          ListFilePath(kRelyingPartyListFileName));
  });
  return manager->Get();
}

CRelyingPartyManager* GetIdRelyingPartyManager() {
  static LazyManager* const manager = new LazyManager(
      [] { return CRelyingPartyManager::FromFile(ListKind::Id, ListFilePath(kIdListFileName)); });
  return manager->Get();
}

}  // namespace xel::relyingparty
