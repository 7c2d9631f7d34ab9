/*
 * Turns a relying-party list into a little-endian binary form and reads it back. Writer and Reader
 * mirror each other: a Bool is a 4-byte tag and one byte, an Int is a 4-byte tag and four bytes,
 * and a String is a bare 4-byte length followed by its bytes. ReadRecord must take the fields in
 * exactly the order WriteRecord writes them, or every later field is misread; the same holds for
 * the ID record pair. When the data runs short, the reader sets its ended flag and leaves every
 * later target as it was, and the caller learns this from AtEnd.
 */
#include "relyingparty/list_format.h"

#include <algorithm>
#include <cstring>

namespace xel::relyingparty {

namespace {

constexpr std::uint32_t kBoolTag = 1;
constexpr std::uint32_t kIntTag = 4;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool AtEnd() const { return ended_; }
  std::size_t Consumed() const { return pos_; }

  void Bool(bool* value) {
    std::uint32_t tag = 0;
    // A tag other than kBoolTag leaves the value as it was without ending the read. The four tag
    // bytes are still consumed, so the next field is read from after them.
    if (!U32(&tag) || tag != kBoolTag) return;
    if (pos_ + 1 > in_.size()) return End();
    *value = in_[pos_++] != 0;
  }

  void Int(std::int32_t* value) {
    std::uint32_t tag = 0;
    if (!U32(&tag) || tag != kIntTag) return;
    std::uint32_t raw = 0;
    // The bytes 04 00 00 00 FF FF FF FF read as the Int -1.
    if (U32(&raw)) *value = static_cast<std::int32_t>(raw);
  }

  // A length that runs past the data ends the reading; the length never
  // decides an allocation on its own.
  void String(std::string* value) {
    std::uint32_t length = 0;
    if (!U32(&length)) return;
    // Comparing with the remaining size, rather than computing pos_ + length, keeps a length near
    // 2^32 from wrapping the sum.
    if (length > in_.size() - pos_) return End();
    value->assign(in_.substr(pos_, length));
    pos_ += length;
  }

  void Element(FormElementRef* element) {
    String(&element->Name);
    String(&element->ID);
  }

  // The vector is sized once: to the count, but never beyond the strings
  // the remaining data can hold (each takes at least its 4-byte length), so
  // neither a false count nor the vector's doubling costs memory that the
  // file does not back.
  void Strings(std::vector<std::string>* values) {
    std::int32_t count = 0;
    Int(&count);
    if (count > 0 && !ended_) {
      // With 100 bytes left and a count of 1,000,000, only 25 entries are reserved.
      const std::size_t fit = (in_.size() - pos_) / 4;
      values->reserve(values->size() + std::min(static_cast<std::size_t>(count), fit));
    }
    for (std::int32_t i = 0; i < count && !ended_; ++i) {
      std::string text;
      String(&text);
      // A string cut short is not appended, so the vector holds only whole strings.
      if (ended_) break;
      values->push_back(std::move(text));
    }
  }

 private:
  bool U32(std::uint32_t* value) {
    // The subtraction cannot underflow, because every advance of pos_ is checked against the size
    // first.
    if (ended_ || in_.size() - pos_ < 4) {
      End();
      return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    *value = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
             std::uint32_t{p[3]} << 24;
    pos_ += 4;
    return true;
  }
  void End() { ended_ = true; }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

class Writer {
 public:
  void Bool(bool value) {
    U32(kBoolTag);
    // The reader takes any nonzero byte as true, but the writer writes only 1 or 0.
    out_.push_back(value ? '\1' : '\0');
  }
  void Int(std::int32_t value) {
    U32(kIntTag);
    U32(static_cast<std::uint32_t>(value));
  }
  void String(std::string_view value) {
    U32(static_cast<std::uint32_t>(value.size()));
    out_.append(value);
  }
  void Element(const FormElementRef& element) {
    String(element.Name);
    String(element.ID);
  }
  void Strings(const std::vector<std::string>& values) {
    // The count is written as a tagged Int, unlike the bare length of a String, because
    // Reader::Strings reads it with Int.
    Int(static_cast<std::int32_t>(values.size()));
    for (const std::string& v : values) String(v);
  }
  std::string Take() { return std::move(out_); }

 private:
  void U32(std::uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out_.append(b, 4);
  }
  std::string out_;
};

// The field order here is the file format and must match WriteRecord field for field.
void ReadRecord(Reader& r, XELRelyingParty* rp) {
  r.Bool(&rp->Registered);
  r.Bool(&rp->NeverOffer);
  r.String(&rp->Domain);
  r.String(&rp->Organization);
  LoginPageInfo& login = rp->LoginPage;
  r.Bool(&login.AuxFlag);
  r.Bool(&login.AutoFillCode);
  r.Element(&login.OTPInput);
  r.Element(&login.OTPForm);
  r.Element(&login.PasswordForm);
  r.Element(&login.PasswordInput);
  r.Element(&login.Submit);
  r.Strings(&login.LoginPageURLs);
  r.Strings(&login.CodePageURLs);
  XELCredentialRegistrationPage& reg = rp->RegistrationPage;
  r.Bool(&reg.AutoFillRegistration);
  r.Int(&reg.NumberOfOTPRequired);
  r.String(&reg.RegistrationURL);
  r.String(&reg.Form);
  r.Element(&reg.CredentialIDFormInput);
  r.Element(&reg.OTPInput);
  r.Element(&reg.SecondOTPInput);
  r.Element(&reg.Submit);
}

void ReadIdRecord(Reader& r, XELIDRelyingParty* id) {
  r.String(&id->Domain);
  r.String(&id->Organization);
  r.Element(&id->XELIDForm);
  r.Element(&id->IDInput);
  r.Strings(&id->IdPageURLs);
}

void WriteRecord(Writer& w, const XELRelyingParty& rp) {
  w.Bool(rp.Registered);
  w.Bool(rp.NeverOffer);
  w.String(rp.Domain);
  w.String(rp.Organization);
  const LoginPageInfo& login = rp.LoginPage;
  w.Bool(login.AuxFlag);
  w.Bool(login.AutoFillCode);
  w.Element(login.OTPInput);
  w.Element(login.OTPForm);
  w.Element(login.PasswordForm);
  w.Element(login.PasswordInput);
  w.Element(login.Submit);
  w.Strings(login.LoginPageURLs);
  w.Strings(login.CodePageURLs);
  const XELCredentialRegistrationPage& reg = rp.RegistrationPage;
  w.Bool(reg.AutoFillRegistration);
  w.Int(reg.NumberOfOTPRequired);
  w.String(reg.RegistrationURL);
  w.String(reg.Form);
  w.Element(reg.CredentialIDFormInput);
  w.Element(reg.OTPInput);
  w.Element(reg.SecondOTPInput);
  w.Element(reg.Submit);
}

void WriteIdRecord(Writer& w, const XELIDRelyingParty& id) {
  w.String(id.Domain);
  w.String(id.Organization);
  w.Element(id.XELIDForm);
  w.Element(id.IDInput);
  w.Strings(id.IdPageURLs);
}

// Reads `count` records of one kind into `map`. Records without a Domain are
// dropped; a later record replaces an earlier one with the same Domain. A
// record cut short by the end of the data is kept when its Domain was read.
template <typename Record, typename ReadFn>
void ReadRecords(Reader& r, std::int32_t count, std::map<std::string, Record>* map, ReadFn read) {
  for (std::int32_t i = 0; i < count && !r.AtEnd(); ++i) {
    Record record;
    read(r, &record);
    // Because the map is keyed by Domain, a repeated Domain keeps the record read last.
    if (!record.Domain.empty()) (*map)[record.Domain] = std::move(record);
  }
}

}  // namespace

ListReadResult ReadRelyingPartyList(std::string_view bytes, XELRelyingPartyList* list) {
  Reader r(bytes);
  ListReadResult result;
  std::string tag;
  r.String(&tag);
  // Data too short for the tag leaves `tag` empty, so it is reported as NotAList rather than
  // Truncated.
  if (tag != kListFormatTag) {
    result.status = ListReadStatus::NotAList;
    result.consumed = r.Consumed();
    return result;
  }
  std::string version;
  r.String(&version);
  if (version != kListFormatVersion) {
    // A version cut off by the end of the data is reported as Truncated, not WrongVersion.
    result.status = r.AtEnd() ? ListReadStatus::Truncated : ListReadStatus::WrongVersion;
    result.consumed = r.Consumed();
    return result;
  }
  r.String(&list->Version);
  r.String(&list->LastUpdateTime);
  std::int32_t count = 0;
  r.Int(&count);
  // Only one kind of record is read. IdRelyingParties is cleared and filled only when the
  // relying-party count is zero, and a negative count reads no records.
  list->RelyingParties.clear();
  if (count != 0) {
    ReadRecords(r, count, &list->RelyingParties, ReadRecord);
  } else {
    std::int32_t idCount = 0;
    r.Int(&idCount);
    list->IdRelyingParties.clear();
    // The writer stores kEmptyIdListCount for an empty ID list; it is read back as zero records.
    if (idCount == kEmptyIdListCount) idCount = 0;
    ReadRecords(r, idCount, &list->IdRelyingParties, ReadIdRecord);
  }
  // Bytes left after the list do not count against it: the status is still Complete, and
  // `consumed` shows where the reading stopped.
  result.status = r.AtEnd() ? ListReadStatus::Truncated : ListReadStatus::Complete;
  result.consumed = r.Consumed();
  return result;
}

std::string WriteRelyingPartyList(const XELRelyingPartyList& list) {
  Writer w;
  w.String(kListFormatTag);
  w.String(kListFormatVersion);
  w.String(list.Version);
  w.String(list.LastUpdateTime);
  // When RelyingParties is not empty, its records alone are written and IdRelyingParties is not
  // stored, matching the reader's branch on this count.
  w.Int(static_cast<std::int32_t>(list.RelyingParties.size()));
  if (!list.RelyingParties.empty()) {
    // The map writes the records in key order; on reading, each record is keyed again by its
    // Domain.
    for (const auto& [domain, rp] : list.RelyingParties) WriteRecord(w, rp);
  } else {
    w.Int(list.IdRelyingParties.empty() ? kEmptyIdListCount
                                        : static_cast<std::int32_t>(list.IdRelyingParties.size()));
    for (const auto& [domain, id] : list.IdRelyingParties) WriteIdRecord(w, id);
  }
  return w.Take();
}

const char* ListReadStatusText(ListReadStatus status) {
  switch (status) {
    case ListReadStatus::Complete:
      return "complete";
    case ListReadStatus::NotAList:
      return "not a list file (the format tag is not \"XELVersion\")";
    case ListReadStatus::WrongVersion:
      return "unsupported format version (not \"0.0.1\")";
    case ListReadStatus::Truncated:
      return "the data ends before the list does";
  }
  // Covers a status value outside the enumerators.
  return "unknown";
}

}  // namespace xel::relyingparty
