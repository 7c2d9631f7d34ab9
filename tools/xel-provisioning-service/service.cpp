/*
 * Answers token clients' provisioning requests and checks their one-time codes against tokens kept
 * in the TokenDb behind db_. Handle parses a request body and either answers GetServerTime with
 * the service's clock or passes GetSharedSecret to SharedSecret. SharedSecret limits guessing by
 * address, claims an activation code, makes a random HOTP secret and returns it encrypted under a
 * key derived from that code. Verify and VerifyFor run Check, which compares a code with the
 * token's counter or time steps inside one database update, records the use and locks the token
 * after repeated wrong codes. Resync moves a token's counter or clock from two consecutive codes.
 * Every time value comes from Now, so clockOffset shifts timestamps, steps and locks together.
 */
#include "service.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "codec.h"

namespace xelprov {

namespace {

// The secret's length equals an HMAC-SHA1 output; SharedSecret refuses a token whose secret is any
// other length, and a short salt or IV from RandomBytes is refused the same way.
constexpr std::size_t kSecretBytes = 20;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kIvBytes = 16;

// Bytes that held a secret are wiped when they go.
struct Wiped {
  std::string bytes;
  // Runs on every return path of SharedSecret, so the activation code and the cipher text are
  // wiped whether the request succeeds or is refused.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Returns false only when the element is missing; a present but empty element gives true with an
// empty value, which callers that need content must check themselves.
bool Text(xmlNodePtr root, const char* name, std::string* value) {
  xmlNodePtr node = FindElement(root, name);
  if (node == nullptr) return false;
  xmlChar* content = xmlNodeGetContent(node);
  *value = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  if (content != nullptr) {
    // The element may hold the activation code, so libxml's copy is wiped before it is freed, as
    // SharedSecret does with its own copy through Wiped.
    OPENSSL_cleanse(content, static_cast<std::size_t>(xmlStrlen(content)));
    xmlFree(content);
  }
  // Pretty-printed requests carry white space around the values.
  const auto first = value->find_first_not_of(" \t\r\n");
  const auto last = value->find_last_not_of(" \t\r\n");
  *value = first == std::string::npos ? std::string() : value->substr(first, last - first + 1);
  return true;
}

std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* raw = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  // A missing attribute and an empty one both give "", so SharedSecret's requestId.empty() test
  // refuses both.
  if (raw == nullptr) return {};
  std::string value = reinterpret_cast<const char*>(raw);
  xmlFree(raw);
  return value;
}

// A refusal: the request's Id, the reason code and the time.
std::string Refusal(const std::string& requestId, const char* reason, std::int64_t now) {
  // The request Id comes from the client and is escaped before it goes into the attribute; the
  // reason is one of the service's fixed codes and is not escaped.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GetSharedSecretResponse xmlns=\"" +
         std::string(kServiceNamespace) + "\" Version=\"2.0\" RequestId=\"" + XmlEscape(requestId) +
         "\">\n  <ReasonCode>" + reason + "</ReasonCode>\n  <UTCTimestamp>" + std::to_string(now) +
         "</UTCTimestamp>\n</GetSharedSecretResponse>\n";
}

// PBE-AES128-CBC: PBKDF2-HMAC-SHA1 gives 32 bytes, the first 16 key
// AES-128-CBC with PKCS #7 padding.
bool Encrypt(const std::string& password, const std::string& salt, std::uint32_t iterations,
             const std::string& iv, const std::string& plain, std::string* cipher) {
  // AES-128 reads only the first 16 of these 32 bytes as its key; all 32 are wiped whether
  // encryption succeeds or not.
  unsigned char material[32];
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             sizeof material, material) != 1) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // CBC with PKCS #7 padding adds 1 to 16 bytes, so plain.size() + 16 always fits; a 20-byte
  // secret encrypts to 32 bytes and the resize below trims the rest.
  cipher->assign(plain.size() + 16, '\0');
  int length = 0;
  int final = 0;
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, material,
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher->data()), &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher->data()) + length,
                          &final) == 1;
  OPENSSL_cleanse(material, sizeof material);
  if (!ok) return false;
  cipher->resize(static_cast<std::size_t>(length + final));
  return true;
}

std::string Hmac(const std::string& key, const unsigned char* data, std::size_t size) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // With SHA-1 the MAC is 20 bytes; Hotp depends on this when it reads byte 19.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, size, mac, &length);
  return std::string(reinterpret_cast<char*>(mac), length);
}

}  // namespace

std::string Hotp(const std::string& secret, std::uint64_t movingFactor) {
  unsigned char message[8];
  // Writes the moving factor big-endian into 8 bytes: a factor of 1 gives seven zero bytes and
  // then 0x01.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(movingFactor & 0xFF);
    movingFactor >>= 8;
  }
  const std::string mac = Hmac(secret, message, sizeof message);
  const auto* m = reinterpret_cast<const unsigned char*>(mac.data());
  // Dynamic truncation: the low four bits of the last MAC byte choose an offset from 0 to 15, and
  // offset + 3 is at most 18, inside the 20-byte MAC.
  const int offset = m[19] & 0xF;
  const std::uint32_t binary =
      (m[offset] & 0x7Fu) << 24 | m[offset + 1] << 16 | m[offset + 2] << 8 | m[offset + 3];
  char text[8];
  // The remainder is padded to six digits, so 42 becomes "000042"; text holds those six characters
  // and the terminating NUL.
  std::snprintf(text, sizeof text, "%06u", binary % 1000000u);
  return text;
}

std::string ProvisioningService::NewTokenId(const std::string& prefix) {
  // Each of up to 16 tries makes a 10-digit serial from 5 random bytes; bytes 00 00 00 01 00 give
  // 256 and the serial "0000000256", so a prefix "ABC" gives "ABC0000000256".
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string serial = RandomBytes(5);
    if (serial.size() != 5) break;
    std::uint64_t number = 0;
    for (unsigned char c : serial) number = number << 8 | c;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010llu",
                  static_cast<unsigned long long>(number % 10000000000ull));
    const std::string id = prefix + digits;
    if (!db_->TokenExists(id)) return id;
  }
  // Empty when RandomBytes fails or all 16 serials are taken; callers treat an empty ID as a
  // failure.
  return {};
}

std::string ProvisioningService::KeepDskppToken(const DskppKey& key, std::string* error) {
  IssuedToken token;
  token.id = NewTokenId(kDskppTokenPrefix);
  token.secret = key.key;
  token.timeBased = true;
  token.timeStep = key.timeStep;
  token.issuedAt = Now();
  // Checked only after the token is filled in, so an ID shortage leaves the output empty with the
  // error set and nothing added to the database.
  if (token.id.empty()) {
    *error = "no free token ID";
    return {};
  }
  if (!db_->AddToken(token, error)) return {};
  return token.id;
}

std::int64_t ProvisioningService::Now() const {
  using namespace std::chrono;
  // Seconds since the epoch plus the configured offset, which may be negative.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() +
         options_.clockOffset;
}

ProvisioningAnswer ProvisioningService::Handle(const std::string& body, const std::string& client) {
  ProvisioningAnswer answer;
  bool refused = false;
  const XmlDocument doc = ParseRequestXml(body, &refused);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // A body that is not XML and one that ParseRequestXml refused for declaring a DTD or entities
  // both get 400; the refused flag only changes the summary.
  if (root == nullptr) {
    answer.status = 400;
    answer.summary = refused ? "refused: a document with a DTD or entity declarations" : "not XML";
    return answer;
  }
  const std::string_view name = reinterpret_cast<const char*>(root->name);
  if (name == "GetServerTime") {
    const std::int64_t now = Now();
    answer.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GetServerTimeResponse xmlns=\"" +
                  std::string(kServiceNamespace) + "\" Version=\"2.0\" RequestId=\"" +
                  XmlEscape(Attribute(root, "Id")) + "\">\n  <UTCTimestamp>" + std::to_string(now) +
                  "</UTCTimestamp>\n</GetServerTimeResponse>\n";
    answer.summary = "GetServerTime -> " + std::to_string(now);
    return answer;
  }
  if (name == "GetSharedSecret") {
    SharedSecret(root, client, &answer);
    return answer;
  }
  answer.status = 400;
  // The root name comes from the client; only its first 64 bytes reach the summary.
  answer.summary = "unknown request " + std::string(name.substr(0, 64));
  return answer;
}

std::int64_t ProvisioningService::ActivationBlocked(const std::string& client, std::int64_t now) {
  const AttemptLimits& limits = options_.limits;
  // The window ends at now and holds limits.window seconds: now 1000 and window 600 give
  // windowStart 401, counting failures from 401 through 1000.
  const std::int64_t windowStart = now - limits.window + 1;
  const std::optional<std::uint32_t> mine = db_->ActivationFailures(client, windowStart);
  // -1 means the failure count could not be read; SharedSecret answers that as an internal error
  // rather than letting the attempt through.
  if (!mine) return -1;
  // The window started with the address's first failure: at most a window
  // to wait.
  if (*mine >= limits.activationsPerAddress) return limits.window;
  // The overall count is consulted only for an address that has failed before, so an address with
  // no failures is never blocked by others' guesses; activationsOverall of 0 turns the overall
  // limit off.
  if (*mine == 0 || limits.activationsOverall == 0) return 0;
  const std::optional<std::uint32_t> all = db_->ActivationFailures("*", windowStart);
  if (!all) return -1;
  return *all >= limits.activationsOverall ? limits.window : 0;
}

void ProvisioningService::SharedSecret(xmlNodePtr root, const std::string& client,
                                       ProvisioningAnswer* answer) {
  std::string* summary = &answer->summary;
  std::string& response = answer->body;
  const std::int64_t now = Now();
  const std::string requestId = Attribute(root, "Id");
  std::string model;
  Wiped code;
  std::string encryption;
  std::string drift;
  xmlNodePtr algorithm = FindElement(root, "OtpAlgorithm");
  // The model, code and encryption element must be present, the code must be non-empty, and
  // OtpAlgorithm only needs to exist here; its type attribute is checked next.
  if (requestId.empty() || !Text(root, "TokenModel", &model) ||
      !Text(root, "ActivationCode", &code.bytes) || code.bytes.empty() || algorithm == nullptr ||
      !Text(root, "SupportedEncryptionAlgorithm", &encryption)) {
    *summary = "GetSharedSecret refused: malformed request (" + std::string(kReasonMalformed) + ")";
    response = Refusal(requestId, kReasonMalformed, now);
    return;
  }
  if (encryption != "PBE-AES128-CBC" || Attribute(algorithm, "type") != "HMAC-SHA1-TRUNC-6DIGITS") {
    *summary =
        "GetSharedSecret refused: unsupported algorithm (" + std::string(kReasonUnsupported) + ")";
    response = Refusal(requestId, kReasonUnsupported, now);
    return;
  }
  // The model starts the token's ID, which lists and log lines show: no
  // control characters.
  for (char c : model) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *summary = "GetSharedSecret refused: a control character in the token model (" +
                 std::string(kReasonMalformed) + ")";
      response = Refusal(requestId, kReasonMalformed, now);
      return;
    }
  }
  // A ClockDrift element, even an empty one, makes the token time-based; without it the token
  // counts events. Its content is not used.
  const bool timeBased = Text(root, "ClockDrift", &drift);
  // Guessing is bounded by address and overall; the limit is looked at
  // before the code is, and unknown and used codes count and answer alike.
  const std::int64_t wait = ActivationBlocked(client, now);
  auto internal = [&](const std::string& why) {
    *summary = "GetSharedSecret refused: " + why + " (" + std::string(kReasonInternal) + ")";
    response = Refusal(requestId, kReasonInternal, now);
  };
  if (wait < 0) {
    internal("the database cannot be read");
    return;
  }
  if (wait > 0) {
    answer->status = 429;
    answer->retryAfter = wait;
    *summary = "GetSharedSecret refused: too many failed activation attempts (429)";
    response = "too many failed activation attempts: try again later\n";
    return;
  }
  auto notFree = [&](const std::string& why) {
    std::string error;
    // The failure is counted under the client's address and under "*", the scope ActivationBlocked
    // reads for the overall limit; a count that fails to be saved still refuses the code, and the
    // summary records that it went uncounted.
    if (!db_->AddActivationFailure({client, "*"}, now, options_.limits.window, &error)) {
      *summary = "GetSharedSecret refused: " + why + ", not counted (" + error + ") (" +
                 kReasonUnknownCode + ")";
    } else {
      *summary = "GetSharedSecret refused: " + why + " (" + kReasonUnknownCode + ")";
    }
    response = Refusal(requestId, kReasonUnknownCode, now);
  };
  // A used code whose token no code was accepted of yet, asked for again
  // soon after, gets that token again: the first answer was lost on the
  // way (a client killed or cut off after the service answered).
  IssuedToken token;
  bool again = false;
  auto lostAnswer = [&] {
    // Only a token issued for this code within resendWindow seconds of now and still without an
    // accepted code is resent, and only when the client asks for the same kind, time or event, as
    // before; otherwise the code counts as a failed guess.
    again = db_->UnverifiedTokenOfCode(code.bytes, now - options_.limits.resendWindow, &token) &&
            token.timeBased == timeBased;
    return again;
  };
  // kUsed falls through to sending a token only when lostAnswer found one, which also sets again
  // so that no new token is made or stored below.
  switch (db_->ActivationCodeState(code.bytes)) {
    case CodeState::kUnknown:
      notFree("unknown activation code");
      return;
    case CodeState::kUsed:
      if (!lostAnswer()) {
        notFree("activation code already used");
        return;
      }
      break;
    case CodeState::kFree:
      break;
    case CodeState::kError:
      internal("the database cannot be read");
      return;
  }

  if (!again) {
    token.timeBased = timeBased;
    token.timeStep = options_.timeStep;
    token.issuedAt = now;
    token.secret = RandomBytes(kSecretBytes);
    // The token ID: the model the client asked for and a random serial.
    token.id = NewTokenId(model.substr(0, 32));
  }
  // A fresh salt and IV every time, a token sent again too.
  const std::string salt = RandomBytes(kSaltBytes);
  const std::string iv = RandomBytes(kIvBytes);
  // Holds the encrypted secret and is wiped when the function returns, on refusals as well.
  Wiped cipher;
  if (token.id.empty() || token.secret.size() != kSecretBytes || salt.size() != kSaltBytes ||
      iv.size() != kIvBytes ||
      !Encrypt(code.bytes, salt, options_.iterations, iv, token.secret, &cipher.bytes)) {
    *summary = "GetSharedSecret refused: internal error (" + std::string(kReasonInternal) + ")";
    response = Refusal(requestId, kReasonInternal, now);
    return;
  }
  std::string error;
  // IssueToken claims the code and stores the token together; when another request claimed the
  // code first it fails with kCodeNotFree, and the token built here is dropped.
  if (!again && !db_->IssueToken(code.bytes, token, &error)) {
    // Another request took the code in the meantime (its token is sent
    // again, as to a client whose answer was lost), or the database failed.
    if (error != kCodeNotFree) {
      *summary = "GetSharedSecret refused: " + error + " (" + std::string(kReasonInternal) + ")";
      response = Refusal(requestId, kReasonInternal, now);
      return;
    }
    // On success lostAnswer replaces token with the winning request's token and sets again, so the
    // summary says it was sent again.
    if (!lostAnswer()) {
      notFree("activation code taken by another request");
      return;
    }
    // The other request's token, under this request's salt and IV.
    if (!Encrypt(code.bytes, salt, options_.iterations, iv, token.secret, &cipher.bytes)) {
      *summary = "GetSharedSecret refused: internal error (" + std::string(kReasonInternal) + ")";
      response = Refusal(requestId, kReasonInternal, now);
      return;
    }
  }
  const unsigned char counter[4] = {0, 0, 0, 0};
  // HMAC of the secret over four zero bytes, sent as the Digest beside the cipher; the response
  // also gives Counter 0.
  const std::string digest = Hmac(token.secret, counter, sizeof counter);
  *summary = "GetSharedSecret -> " + std::string(again ? "sent again" : "issued") + " " +
             (timeBased ? "time" : "event") + " token " + token.id;
  response = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GetSharedSecretResponse xmlns=\"" +
             std::string(kServiceNamespace) + "\" Version=\"2.0\" RequestId=\"" +
             XmlEscape(requestId) +
             "\">\n"
             "  <ReasonCode>0000</ReasonCode>\n"
             "  <UTCTimestamp>" +
             std::to_string(now) +
             "</UTCTimestamp>\n"
             "  <EncryptionAlgorithm>PBE-AES128-CBC</EncryptionAlgorithm>\n"
             "  <PBESalt>" +
             Base64(salt) +
             "</PBESalt>\n"
             "  <IV>" +
             Base64(iv) +
             "</IV>\n"
             "  <PBEIterationCount>" +
             std::to_string(options_.iterations) +
             "</PBEIterationCount>\n"
             "  <Secret type=\"HOTP\" Id=\"" +
             XmlEscape(token.id) +
             "\">\n"
             "    <Issuer>" +
             XmlEscape(options_.issuer) +
             "</Issuer>\n"
             "    <Usage otp=\"TRUE\">\n"
             "      <AI type=\"HMAC-SHA1-TRUNC-6DIGITS\"/>\n"
             "      <Counter>0</Counter>\n"
             "      <EventStep>1</EventStep>\n"
             "      <EventWeight>0</EventWeight>\n"
             "      <TimeStep>" +
             std::to_string(token.timeStep) +
             "</TimeStep>\n"
             "      <Time>0</Time>\n"
             "      <TimeWeight>0</TimeWeight>\n"
             "      <Type>XEL</Type>\n"
             "    </Usage>\n"
             "    <FriendlyName>" +
             XmlEscape(options_.issuer) +
             "</FriendlyName>\n"
             "    <Data>\n"
             "      <Cipher>" +
             Base64(cipher.bytes) +
             "</Cipher>\n"
             "      <Digest algorithm=\"HMAC-SHA1\">" +
             Base64(digest) +
             "</Digest>\n"
             "    </Data>\n"
             "    <Expiry>2036-12-31T23:59:59Z</Expiry>\n"
             "  </Secret>\n"
             "</GetSharedSecretResponse>\n";
}

ProvisioningService::Verdict ProvisioningService::Verify(const std::string& tokenId,
                                                         const std::string& code,
                                                         std::string* detail,
                                                         std::int64_t* retryAfter) {
  // Passes no key hash, so Check updates the token through UpdateToken and never looks up a
  // relying party.
  return Check(nullptr, nullptr, tokenId, code, detail, retryAfter);
}

ProvisioningService::Verdict ProvisioningService::VerifyFor(
    const std::string& keyHash, std::string* party, const std::string& tokenId,
    const std::string& code, std::string* detail, std::int64_t* retryAfter) {
  // Passes the key hash, so Check goes through UpdateTokenFor, which reports the relying party in
  // party.
  return Check(&keyHash, party, tokenId, code, detail, retryAfter);
}

ProvisioningService::Verdict ProvisioningService::Check(
    const std::string* keyHash, std::string* party, const std::string& tokenId,
    const std::string& code, std::string* detail, std::int64_t* retryAfter) {
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) {
    // A malformed code is refused before any token is read, but the relying party is still looked
    // up so the caller can say who sent it.
    if (keyHash != nullptr) *party = db_->RelyingPartyByKeyHash(*keyHash);
    *detail = "a security code has six digits";
    return Verdict::kRejected;
  }
  const AttemptLimits& limits = options_.limits;
  const std::int64_t now = Now();
  bool accepted = false;
  bool found = false;
  std::int64_t lockedFor = 0;
  std::uint32_t failures = 0;
  bool revoked = false;
  std::string error;
  auto matches = [&](IssuedToken* token) {
    if (token->timeBased) {
      // One step either side of the token's clock (the service's, moved
      // by the drift a resync found); a step once accepted is never
      // accepted again.
      const std::int64_t current =
          now / (token->timeStep != 0 ? token->timeStep : 30) + token->drift;
      for (std::int64_t step = current - 1; step <= current + 1; ++step) {
        if (step <= token->lastStep || step < 0) continue;
        if (CRYPTO_memcmp(Hotp(token->secret, static_cast<std::uint64_t>(step)).data(), code.data(),
                          6) == 0) {
          token->lastStep = step;
          *detail = "time step " + std::to_string(step);
          return true;
        }
      }
      return false;
    }
    // Event tokens: the expected counter and a window past it.
    for (std::uint32_t i = 0; i <= options_.lookAhead; ++i) {
      const std::uint64_t counter = static_cast<std::uint64_t>(token->counter) + i;
      if (CRYPTO_memcmp(Hotp(token->secret, counter).data(), code.data(), 6) == 0) {
        token->counter = static_cast<std::uint32_t>(counter + 1);
        *detail = "counter " + std::to_string(counter);
        return true;
      }
    }
    return false;
  };
  // Returning false means the token is left unchanged; the revoked and locked branches return
  // false, and every compared code returns true so a success or a failure is recorded.
  const auto change = [&](IssuedToken* token) {
    if (token->revoked) {
      revoked = true;
      return false;
    }
    if (now < token->lockedUntil) {
      // Locked: the code is not even compared, so that a guess during
      // the lock tells nothing, and the lock is not moved.
      lockedFor = token->lockedUntil - now;
      failures = token->failures;
      return false;
    }
    accepted = matches(token);
    if (accepted) {
      token->failures = 0;
      token->lockedUntil = 0;
      return true;
    }
    // Wrong codes in a row lock the token, each one past the free ones
    // for twice as long as the one before.
    failures = ++token->failures;
    // With freeFailures 3, firstLock 60 and a large maxLock, failure 3 locks for 60 s, failure 4
    // for 120 s and failure 5 for 240 s; the loop stops doubling once maxLock is reached and min
    // caps the result.
    if (failures >= limits.freeFailures) {
      std::int64_t lock = limits.firstLock;
      for (std::uint32_t i = limits.freeFailures; i < failures && lock < limits.maxLock; ++i) {
        lock *= 2;
      }
      lockedFor = std::min(lock, limits.maxLock);
      token->lockedUntil = now + lockedFor;
    }
    return true;
  };
  const bool saved = keyHash != nullptr
                         ? db_->UpdateTokenFor(*keyHash, party, tokenId, change, &found, &error)
                         : db_->UpdateToken(tokenId, change, &found, &error);
  // An unknown key: nothing was read, nothing is told. A database that
  // could not be asked is an error, not a key refused.
  if (keyHash != nullptr && party->empty()) {
    // The key matched no relying party: with no error this is a plain rejection with detail left
    // unset, so callers learn nothing about the token.
    if (error.empty()) return Verdict::kRejected;
    *detail = error;
    return Verdict::kError;
  }
  if (!found) {
    *detail = error.empty() ? "no token with that ID" : error;
    return error.empty() ? Verdict::kUnknownToken : Verdict::kError;
  }
  if (revoked && error.empty()) {
    *detail = "the token has been revoked";
    return Verdict::kRejected;
  }
  // saved is false both when change returned false and when the write failed; with lockedFor still
  // 0 neither lock explains it, so the answer is an error.
  if (!error.empty() || (!saved && lockedFor == 0)) {
    // A code whose use could not be recorded is not accepted (it could be
    // used again), and a failure that could not be counted is not answered
    // as an ordinary one.
    *detail = error.empty() ? "the use of the code could not be saved" : error;
    return Verdict::kError;
  }
  if (accepted) return Verdict::kAccepted;
  // retryAfter is optional and is set on a rejection or a lock; it stays 0 when the wrong code did
  // not lock the token.
  if (retryAfter != nullptr) *retryAfter = lockedFor;
  const std::string lock = "the token is locked for " + std::to_string(lockedFor) + " s after " +
                           std::to_string(failures) + " wrong codes in a row";
  // Not saved with a lock means the token was already locked and the code was never compared, so
  // the answer is kLocked rather than a mismatch.
  if (!saved) {
    *detail = lock;
    return Verdict::kLocked;
  }
  *detail = lockedFor > 0 ? "the code does not match; " + lock : "the code does not match";
  return Verdict::kRejected;
}

bool ProvisioningService::Resync(const std::string& tokenId, const std::string& first,
                                 const std::string& second, std::string* detail) {
  // Both codes are checked for six digits before the token is read, so a malformed pair changes
  // nothing.
  for (const std::string* code : {&first, &second}) {
    if (code->size() != 6 || code->find_first_not_of("0123456789") != std::string::npos) {
      *detail = "a security code has six digits";
      return false;
    }
  }
  bool found = false;
  bool moved = false;
  std::string error;
  const std::int64_t now = Now();
  const bool saved = db_->UpdateToken(
      tokenId,
      [&](IssuedToken* token) {
        if (token->revoked) {
          *detail = "the token has been revoked";
          return false;
        }
        if (token->timeBased) {
          // The two codes' steps, searched around the service's clock;
          // found, the token's clock is taken to run that far off, and the
          // steps up to the second code's are spent.
          const std::int64_t step = token->timeStep != 0 ? token->timeStep : 30;
          const std::int64_t current = now / step;
          // next holds the code of the step after here, so each step's HOTP is computed once while
          // pairs of consecutive steps are compared.
          std::string next =
              Hotp(token->secret,
                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, current - kResyncSteps)));
          for (std::int64_t at = std::max<std::int64_t>(0, current - kResyncSteps);
               at <= current + kResyncSteps; ++at) {
            const std::string here = next;
            next = Hotp(token->secret, static_cast<std::uint64_t>(at + 1));
            // Only steps after lastStep count, so a pair of codes already accepted can't move the
            // clock back.
            if (at > token->lastStep && CRYPTO_memcmp(here.data(), first.data(), 6) == 0 &&
                CRYPTO_memcmp(next.data(), second.data(), 6) == 0) {
              // Drift is measured from the service's own step and replaces any earlier drift:
              // current 100 with codes matching steps 103 and 104 gives drift 4 and lastStep 104,
              // so Check next expects step now / timeStep + 4.
              token->drift = at + 1 - current;
              token->lastStep = at + 1;
              token->failures = 0;
              token->lockedUntil = 0;
              *detail = "time step " + std::to_string(at + 1) + ", drift " +
                        std::to_string(token->drift) + " steps";
              moved = true;
              return true;
            }
          }
          *detail = "no two consecutive codes within " + std::to_string(kResyncSteps) +
                    " time steps either side of the service's clock match";
          return false;
        }
        std::string next = Hotp(token->secret, token->counter);
        // Searches kResyncWindow counters from the expected one: counter 10 with codes matching 15
        // and 16 moves the counter to 17.
        for (std::uint64_t counter = token->counter;
             counter < static_cast<std::uint64_t>(token->counter) + kResyncWindow; ++counter) {
          const std::string here = next;
          next = Hotp(token->secret, counter + 1);
          if (CRYPTO_memcmp(here.data(), first.data(), 6) == 0 &&
              CRYPTO_memcmp(next.data(), second.data(), 6) == 0) {
            *detail =
                "counter " + std::to_string(token->counter) + " -> " + std::to_string(counter + 2);
            token->counter = static_cast<std::uint32_t>(counter + 2);
            token->failures = 0;
            token->lockedUntil = 0;
            moved = true;
            return true;
          }
        }
        *detail = "no two consecutive codes within " + std::to_string(kResyncWindow) +
                  " counters of the expected one match";
        return false;
      },
      &found, &error);
  if (!found) {
    *detail = error.empty() ? "no token with that ID" : error;
    return false;
  }
  // A database error replaces the match detail; the result is true only when a pair matched and
  // the change was written.
  if (!error.empty()) *detail = error;
  return moved && saved;
}

}  // namespace xelprov
