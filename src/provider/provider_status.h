// The provider's status codes with their string identifiers, and the status
// record every provider operation fills before it is copied to the caller.
// The numbers are what the SDK converts and are never renumbered.
#pragma once

#include <cstdint>
#include <string>

#include "provider/nqsofttokenproviders.h"

namespace xel::provider {

// A status code and the string identifier whose text goes into Desc.
struct ProvCode {
  std::int32_t app;
  unsigned stringId;
};

constexpr ProvCode kProvSuccess{0, 455};
constexpr ProvCode kProvStoreSuccess{0, 464};
constexpr ProvCode kProvResourceLoaded{0, 232};
constexpr ProvCode kProvNotImplemented{20002, 401};
constexpr ProvCode kProvInternal{20003, 406};
constexpr ProvCode kProvInvalidHandle{20004, 415};
constexpr ProvCode kProvTableFull{20005, 416};
constexpr ProvCode kProvInvalidInput{20006, 402};
constexpr ProvCode kProvInvalidFlags{20007, 412};
constexpr ProvCode kProvMissingOutput{20008, 417};
constexpr std::int32_t kProvResourceNotFound = 20009;  // no string; SysErr = system error
constexpr ProvCode kProvReleaseFailed{20020, 414};
constexpr ProvCode kProvRemoveContainerFailed{20021, 426};
constexpr ProvCode kProvRemoveCredentialFailed{20022, 427};
constexpr ProvCode kProvBadProviderName{20031, 404};
constexpr ProvCode kProvInitRecordMissing{20032, 405};
constexpr ProvCode kProvStoreInitFailed{20039, 420};
constexpr ProvCode kProvStoreAddFailed{20040, 421};
constexpr ProvCode kProvAlreadyExists{20041, 422};
constexpr ProvCode kProvNoCredential{20042, 424};
constexpr ProvCode kProvWriteBackFailed{20043, 428};
constexpr ProvCode kProvNoMemory{20045, 454};
constexpr ProvCode kProvDeleteFailed{20046, 456};
constexpr ProvCode kProvCountFailed{20047, 462};
constexpr ProvCode kProvReadFailed{21002, 425};
constexpr ProvCode kProvTokenXmlRejected{21003, 423};
constexpr ProvCode kProvAlgorithmNotSupported{21005, 442};
constexpr ProvCode kProvActivationCodeMissing{21007, 444};
constexpr ProvCode kProvProvisioningFailed{21008, 445};
constexpr ProvCode kProvResponseUnusable{21011, 448};
constexpr ProvCode kProvHttpInvalidUrl{21016, 465};
constexpr ProvCode kProvHttpTimeout{21017, 466};
constexpr ProvCode kProvHttpOther{21018, 467};
constexpr ProvCode kProvForbiddenCharacter{21019, 468};

// Every code above that carries a string, for checks that walk them all.
extern const ProvCode kProviderCodes[];
extern const std::size_t kProviderCodeCount;

// Header strings of the entry points' summary lines.
constexpr unsigned kHeaderInitProvider = 429;
constexpr unsigned kHeaderReleaseProvider = 430;
constexpr unsigned kHeaderInitContainer = 431;
constexpr unsigned kHeaderReleaseContainer = 432;
constexpr unsigned kHeaderAddToken = 433;
constexpr unsigned kHeaderAcquireToken = 434;
constexpr unsigned kHeaderReleaseCredential = 435;
constexpr unsigned kHeaderGenerateOtp = 436;
constexpr unsigned kHeaderGetTokenList = 437;
constexpr unsigned kHeaderGetTokenInfo = 438;
constexpr unsigned kHeaderSetTokenInfo = 439;
constexpr unsigned kHeaderDeleteToken = 440;
constexpr unsigned kHeaderReplaceToken = 441;

// Further resource strings.
constexpr unsigned kStringNotification = 403;
constexpr unsigned kStringTokenAcquired = 449;
constexpr unsigned kStringTokenAdded = 450;
constexpr unsigned kStringTokenDeleted = 469;

// The working status of one call. Desc holds at most 1023 units.
// The working form of an NQST_STATUS, shared by the provider and the SDK;
// each side adds the loading of its own texts.
class CNQSTStatusRecord {
 public:
  std::int32_t AppErr = 0;
  std::int32_t SysErr = 0;
  std::u16string Desc;

  // Sets both codes and keeps the previous text.
  void SetCodes(std::int32_t appErr, std::int32_t sysErr);
  bool Ok() const { return AppErr == 0; }
  // Takes over a caller-side record as it stands.
  void From(const NQST_STATUS& status);
  // "AppErr:%d, SysErr:%d, Desc:%s".
  std::u16string Render() const;
  // Copies the three fields to the caller's record (nothing for null).
  void CopyTo(NQST_STATUS* out) const;
};

class CNQSTStatus : public CNQSTStatusRecord {
 public:
  // Sets both codes and loads the code's string from the provider's
  // resource library (empty when the library or the string is missing).
  void Set(ProvCode code, std::int32_t sysErr = 0);
};

// The text of string `id` of a resource library, cut to what Desc holds;
// empty when the library or the string is missing.
std::u16string LoadStatusText(void* module, unsigned id);

// The text of a provider resource string; empty when missing.
std::u16string LoadProviderString(unsigned id);

}  // namespace xel::provider
