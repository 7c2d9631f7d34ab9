// The store document: all soft tokens of a user in one XML tree.
//
//   SecretContainer
//     Device                      one per container
//       ID / Manufacturer         the container ID
//       SoftTokenSecret[type, Id] one per token (see Token.h)
//
// `CXmlParser` holds the document in memory and answers the store's queries
// and edits on it. Nothing here touches the disk.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/store_error.h"
#include "store/token_info.h"

namespace xel::log {
class CNQLog;
}

namespace xel::store {

using ResourceModule = void*;

class IParser {
 public:
  virtual ~IParser() = default;
  // True when the container exists and holds a token with that ID.
  virtual bool DoesTokenExist(const std::u16string& containerId, const std::u16string& credentialId,
                              CNQStoreError* error) = 0;
  virtual bool GetCredentialCount(std::int32_t filterKind, const CNQCredentialFilter* filter,
                                  std::int32_t* count, CNQStoreError* error) = 0;
  // Parses `xml`, or starts an empty document when it is not XML.
  virtual bool Initialize(const char16_t* xml, log::CNQLog* log, CNQStoreError* error) = 0;
  virtual bool Serialize(std::u16string* xml, CNQStoreError* error) = 0;
  virtual bool ReleaseDocument(CNQStoreError* error) = 0;
  virtual bool GetCredentialList(std::int32_t filterKind, const CNQCredentialFilter* filter,
                                 std::vector<CNQTokenInfoEx>* list, CNQStoreError* error) = 0;
  virtual bool DeleteCredential(std::int32_t storeKind, const std::u16string& containerId,
                                const std::u16string& credentialId, CNQStoreError* error) = 0;
  virtual bool AddCredential(std::int32_t storeKind, const CNQTokenInfoEx* token,
                             CNQStoreError* error) = 0;
  // Rewrites `Counter`, `LastOTPGenTime` and `TimeWeight` of the token.
  virtual bool UpdateCredential(std::int32_t storeKind, const CNQTokenInfoEx* token,
                                CNQStoreError* error) = 0;
  // Sets `OTPDelay`, `FriendlyName`, `IssuerLogo` and its `MimeType`.
  virtual bool SetCredentials(std::int32_t storeKind, const CNQTokenUpdate* update,
                              CNQStoreError* error) = 0;
  virtual void SetResourceModule(ResourceModule module) = 0;
};

class CXmlParser : public IParser {
 public:
  CXmlParser() = default;
  CXmlParser(const CXmlParser&) = delete;
  CXmlParser& operator=(const CXmlParser&) = delete;
  ~CXmlParser() override;

  bool DoesTokenExist(const std::u16string& containerId, const std::u16string& credentialId,
                      CNQStoreError* error) override;
  bool GetCredentialCount(std::int32_t filterKind, const CNQCredentialFilter* filter,
                          std::int32_t* count, CNQStoreError* error) override;
  bool Initialize(const char16_t* xml, log::CNQLog* log, CNQStoreError* error) override;
  bool Serialize(std::u16string* xml, CNQStoreError* error) override;
  bool ReleaseDocument(CNQStoreError* error) override;
  bool GetCredentialList(std::int32_t filterKind, const CNQCredentialFilter* filter,
                         std::vector<CNQTokenInfoEx>* list, CNQStoreError* error) override;
  bool DeleteCredential(std::int32_t storeKind, const std::u16string& containerId,
                        const std::u16string& credentialId, CNQStoreError* error) override;
  bool AddCredential(std::int32_t storeKind, const CNQTokenInfoEx* token,
                     CNQStoreError* error) override;
  bool UpdateCredential(std::int32_t storeKind, const CNQTokenInfoEx* token,
                        CNQStoreError* error) override;
  bool SetCredentials(std::int32_t storeKind, const CNQTokenUpdate* update,
                      CNQStoreError* error) override;
  void SetResourceModule(ResourceModule module) override { module_ = module; }

  // The XPath expression for a filter, or false for a filter that cannot be
  // expressed (unknown kind or usage type, or a text holding the quote
  // character of its expression).
  static bool BuildFilterExpression(std::int32_t filterKind, const CNQCredentialFilter& filter,
                                    std::string* expression);

 private:
  // The `Device` whose `ID/Manufacturer` text equals the container ID.
  xmlNodePtr DoesContainerExist(const std::string& containerId, CNQStoreError* error);
  xmlNodePtr AddContainer(const std::string& containerId, CNQStoreError* error);
  // Evaluates an XPath expression; false when it cannot be evaluated.
  bool GetNodeSet(const std::string& expression, std::vector<xmlNodePtr>* nodes);
  bool CreateNewDOM(CNQStoreError* error);
  // The first token in document order with the given `Id`.
  xmlNodePtr FindToken(const std::string& credentialId) const;
  // The tokens that match a filter, in document order.
  bool FindMatches(const char* operation, std::int32_t filterKind,
                   const CNQCredentialFilter* filter, std::vector<xmlNodePtr>* tokens,
                   CNQStoreError* error);
  bool Ready(const char* operation, CNQStoreError* error);
  void LogError(int line, const char16_t* message, const CNQStoreError& error) const;
  void LogDebug(int line, const char16_t* message) const;

  xmlDocPtr doc_ = nullptr;
  log::CNQLog* log_ = nullptr;
  ResourceModule module_ = nullptr;
};

}  // namespace xel::store
