/*
 * Drives the hardware component through the provisioning exchange and carries its messages to the
 * service. Entry points are looked up by name on the provisioner and called with the session that
 * IHA_StartProvisioning opened. RequestNonce runs Exchange::Run, then always Exchange::End to
 * close the session and collect the wrapped secret. It then builds a single-token document from
 * the server's final message and that secret, and protects it with the user's SID as entropy.
 * Every failure is reported as status and step through DskppFlowResult.
 */
#include "provisioning/dskpp_exchange.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "crypto/mscrypt.h"
#include "hardware/Provisioner.h"
#include "hardware/ha_functions.h"
#include "log/nq_log.h"
#include "platform/crypt.h"
#include "platform/text.h"
#include "provisioning/base64.h"
#include "provisioning/dskpp_messages.h"
#include "provisioning/http_transport.h"
#include "store/Token.h"

namespace xel::provisioning {

namespace {

using hardware::kIhaMissingFunction;
using hardware::kIhaMoreData;
using hardware::kIhaSuccess;

// Text that held key material is wiped when it goes.
struct Wiped {
  std::string bytes;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // Only the current bytes are zeroed. AppendRecord and End size the buffer up front, so the key
  // material stays in one allocation.
  ~Wiped() { platform::SecureZero(bytes.data(), bytes.size()); }
};

// Holds the state that spans the passes. session_ is written by IHA_StartProvisioning and passed
// to every later component call. final_ is filled in pass 4 and read by RequestNonce after End.
class Exchange {
 public:
  // The provisioner is held by reference, so it must outlive the exchange.
  Exchange(const hardware::CProvisioner& provisioner, log::CNQLog* log)
      : provisioner_(provisioner), applet_(provisioner.AppletId().c_str()), log_(log) {}

  // Steps 1 to 23; 0 when the component has all it needs to end.
  std::uint32_t Run();
  // IHA_EndProvisioning with its 2,000-byte buffer; runs whatever Run did.
  std::uint32_t End(Wiped* wrapped);

  const DskppServerFinal& Final() const { return final_; }

 private:
  // Each call site turns a null result into kIhaMissingFunction, so a missing entry point fails
  // its step like a component error.
  template <class F>
  F Function(const char* name) const {
    return provisioner_.Function<F>(name);
  }
  std::uint32_t Fail(std::uint32_t status, std::uint32_t step, const char16_t* what);
  // A component call that reports the size it needs (11) when the buffer
  // is short: asked once for the size, then again with a buffer of it.
  std::uint32_t TwoCalls(const std::function<std::uint32_t(std::uint32_t*, std::uint8_t*)>& call,
                         std::uint32_t bufferStep, std::uint32_t dataStep, const char16_t* what,
                         std::string* out);
  std::uint32_t GetSVPMessage(std::uint32_t bufferStep, std::uint32_t dataStep, std::string* out);
  // POSTs `body` to the service: 0 with a non-empty reply, 31 for an empty
  // one, the transport's result otherwise.
  std::uint32_t Post(const std::string& body, std::string* reply);

  const hardware::CProvisioner& provisioner_;
  const char* applet_;
  log::CNQLog* log_;
  std::uint32_t session_ = 0;
  DskppServerFinal final_;
};

#define XEL_DSKPP_LOG(log, level, ...)                                          \
  do {                                                                          \
    if ((log) != nullptr) (log)->Log(XEL_LOG_POS, u"PROV", level, __VA_ARGS__); \
  } while (0)

// The status goes into the upper half and the step into the lower. Status 5 at step 17 gives 5 ×
// 65536 + 17 = 327697. Fail(0, step) reports the bare step number.
std::uint32_t Exchange::Fail(std::uint32_t status, std::uint32_t step, const char16_t* what) {
  const std::uint32_t result = DskppFlowResult(status, step);
  XEL_DSKPP_LOG(log_, u"ERROR", u"Dskpp requestNonce: %s failed at step %u with status %u (0x%08X)",
                what, step, status, result);
  return result;
}

std::uint32_t Exchange::TwoCalls(
    const std::function<std::uint32_t(std::uint32_t*, std::uint8_t*)>& call,
    std::uint32_t bufferStep, std::uint32_t dataStep, const char16_t* what, std::string* out) {
  out->clear();
  std::uint32_t needed = 0;
  // The sizing call passes no buffer and must answer kIhaMoreData with a size from 1 to
  // kMaxComponentMessage. Any other answer, kIhaSuccess included, fails at bufferStep.
  std::uint32_t rc = call(&needed, nullptr);
  if (rc != kIhaMoreData || needed == 0 || needed > kMaxComponentMessage) {
    return Fail(rc, bufferStep, what);
  }
  // The buffer is exactly the announced size, and `size` goes in as its capacity and comes back as
  // the count written.
  out->assign(needed, '\0');
  std::uint32_t size = needed;
  rc = call(&size, reinterpret_cast<std::uint8_t*>(out->data()));
  // A component that claims more than the buffer it was given is not
  // believed.
  if (rc != kIhaSuccess || size > needed) {
    platform::SecureZero(out->data(), out->size());
    out->clear();
    return Fail(rc, dataStep, what);
  }
  // The component may write fewer bytes than it first announced, so the string is trimmed to what
  // came back.
  out->resize(size);
  return 0;
}

std::uint32_t Exchange::GetSVPMessage(std::uint32_t bufferStep, std::uint32_t dataStep,
                                      std::string* out) {
  auto get = Function<PFN_IHA_GetSVPMessage>("IHA_GetSVPMessage");
  // With the entry point missing, the first call answers kIhaMissingFunction rather than
  // kIhaMoreData, so the failure lands on bufferStep.
  return TwoCalls(
      [&](std::uint32_t* size, std::uint8_t* buffer) {
        return get != nullptr ? get(applet_, session_, size, buffer) : kIhaMissingFunction;
      },
      bufferStep, dataStep, u"IHA_GetSVPMessage", out);
}

std::uint32_t Exchange::Post(const std::string& body, std::string* reply) {
  // The same empty credentials serve as both credential arguments; the service is reached without
  // authentication data.
  const HttpCredentials none;
  char* data = nullptr;
  std::uint32_t length = 0;
  const std::uint32_t rc =
      SendAndGetInfoOnHTTP(provisioner_.ServerUrl().c_str(), u"Content-Type:text/xml", body.c_str(),
                           kHttpAuthAny, none, none, &data, &length, log_);
  reply->clear();
  // The reply is copied and freed before the result is checked, so the transport's buffer is
  // released on every path.
  if (data != nullptr) {
    // The transport counts the terminating zero on one of its paths.
    reply->assign(data, strnlen(data, length));
    std::free(data);
  }
  // A transport failure passes its own result up, and Run places it in the status half at its
  // step.
  if (rc != kHttpSuccess) return rc;
  if (reply->empty()) {
    XEL_DSKPP_LOG(log_, u"ERROR", u"No response");
    return kDskppNoResponse;
  }
  return 0;
}

std::uint32_t Exchange::Run() {
  auto start = Function<PFN_IHA_StartProvisioning>("IHA_StartProvisioning");
  // IHA_StartProvisioning sets session_ here; every later component call and End use it.
  std::uint32_t rc = start != nullptr ? start(applet_, &session_) : kIhaMissingFunction;
  if (rc != kIhaSuccess) return Fail(rc, 1, u"IHA_StartProvisioning");

  // Pass 1: the client hello carries the component's first message.
  std::string message;
  if (const std::uint32_t failed = GetSVPMessage(2, 3, &message)) return failed;
  // Only the client hello's component message is broken into lines; pass 3 encodes without line
  // breaks.
  const std::string encoded = Base64EncodeLines(message, kClientHelloLineLength);
  if (encoded.empty()) return Fail(0, 4, u"Base64 of the component's first message");
  std::string clientHello;
  // A builder answers with its own failing step, which becomes the status, while 5 is the exchange
  // step. Builder step 3 gives 3 × 65536 + 5.
  if (const int step = BuildClientHello(encoded, &clientHello)) {
    return Fail(static_cast<std::uint32_t>(step), 5, u"Building the client hello");
  }

  // Pass 2: the server hello.
  std::string serverHello;
  if (const std::uint32_t posted = Post(clientHello, &serverHello)) {
    return Fail(posted, 6, u"Sending the client hello");
  }
  DskppServerHello hello;
  if (const int step = ReadServerHello(serverHello, &hello)) {
    return Fail(static_cast<std::uint32_t>(step), 7, u"Reading the server hello");
  }
  std::string certificate;
  // The certificate goes to the component as its Base64 text behind a record header. The whole
  // record is bounded before its size is narrowed to 16 bits.
  if (!AppendRecord(kRecordCertificate, hello.certificate, &certificate) ||
      certificate.size() > kMaxRecordValue) {
    return Fail(0, 8, u"The certificate record");
  }
  auto send = Function<PFN_IHA_SendData>("IHA_SendData");
  // Channel 1 takes the certificate record, channel 2 is read for the encrypted nonce, and channel
  // 3 takes the key records.
  rc = send != nullptr ? send(applet_, session_, 1, static_cast<std::uint16_t>(certificate.size()),
                              reinterpret_cast<const std::uint8_t*>(certificate.data()))
                       : kIhaMissingFunction;
  if (rc != kIhaSuccess) return Fail(rc, 9, u"IHA_SendData (certificate)");
  auto process = Function<PFN_IHA_ProcessSVPMessage>("IHA_ProcessSVPMessage");
  // The size check comes before the call, so an oversized server extension also fails at step 10,
  // with status 0.
  if (hello.extensionData.size() > kMaxRecordValue) {
    return Fail(0, 10, u"IHA_ProcessSVPMessage (server hello)");
  }
  rc = process != nullptr
           ? process(applet_, session_, static_cast<std::uint16_t>(hello.extensionData.size()),
                     reinterpret_cast<const std::uint8_t*>(hello.extensionData.data()))
           : kIhaMissingFunction;
  if (rc != kIhaSuccess) return Fail(rc, 10, u"IHA_ProcessSVPMessage (server hello)");

  // Pass 3: the client nonce carries the component's encrypted nonce
  // (behind its record header) and its next message.
  auto receive = Function<PFN_IHA_ReceiveData>("IHA_ReceiveData");
  std::string answer;
  // Steps 11 and 12 cover sizing and reading channel 2's answer. Step 12 is reused below when the
  // answer holds no nonce.
  if (const std::uint32_t failed = TwoCalls(
          [&](std::uint32_t* size, std::uint8_t* buffer) {
            return receive != nullptr ? receive(applet_, session_, 2, size, buffer)
                                      : kIhaMissingFunction;
          },
          11, 12, u"IHA_ReceiveData", &answer)) {
    return failed;
  }
  // The answer starts with a record header; the encrypted nonce is everything after it, and at
  // least one byte must follow.
  if (answer.size() <= kRecordHeader) return Fail(0, 12, u"IHA_ReceiveData (no nonce)");
  const std::string encryptedNonce = Base64Encode(std::string_view(answer).substr(kRecordHeader));
  // `message` is reused; TwoCalls clears it before filling, so nothing of the first message
  // remains in it.
  if (const std::uint32_t failed = GetSVPMessage(13, 14, &message)) return failed;
  if (encryptedNonce.empty()) return Fail(0, 15, u"Base64 of the encrypted nonce");
  const std::string encodedMessage = Base64Encode(message);
  if (encodedMessage.empty()) return Fail(0, 16, u"Base64 of the component's next message");
  std::string clientNonce;
  if (const int step =
          BuildClientNonce(hello.sessionId, encryptedNonce, encodedMessage, &clientNonce)) {
    return Fail(static_cast<std::uint32_t>(step), 17, u"Building the client nonce");
  }

  // Pass 4: the server's final message.
  std::string finished;
  if (const std::uint32_t posted = Post(clientNonce, &finished)) {
    return Fail(posted, 18, u"Sending the client nonce");
  }
  // ReadServerFinal sets olderForm before reading any field, so the log names the form whose
  // reader failed.
  if (const int step = ReadServerFinal(finished, &final_)) {
    return Fail(static_cast<std::uint32_t>(step), 19,
                final_.olderForm ? u"Reading the final message (SecretContainer form)"
                                 : u"Reading the final message");
  }
  // A missing manufacturer is only noted; the exchange goes on.
  if (!final_.hasManufacturer) XEL_DSKPP_LOG(log_, u"INFO", u"Manufacturer element isn't returned");
  if (final_.payload.empty()) return Fail(0, 20, u"The final payload");
  if (final_.payload.size() > kMaxRecordValue) return Fail(0, 21, u"The final payload");
  XEL_DSKPP_LOG(log_, u"INFO", u"XEL server time: %ld", final_.serverTime);
  XEL_DSKPP_LOG(log_, u"INFO", u"TimeStep = %d, Server Time = %d, Start Time = %d", final_.timeStep,
                final_.serverTime, final_.startTime);

  // The key records vouch for the exchange: the server's nonce, the time
  // record, the server's MAC and the digest of the three texts.
  std::string digest;
  // The digest covers the three texts exactly as sent and received, in that order. Re-serializing
  // either client message between posting and here would change it.
  if (!TranscriptDigest(clientHello, serverHello, clientNonce, &digest)) {
    return Fail(0, 22, u"The transcript digest");
  }
  // The records hold the server's nonce and MAC, so they live in a Wiped buffer.
  Wiped records;
  // The component receives the records in the order nonce, time, MAC, digest. Any that will not
  // fit, alone or together, fails step 22.
  if (!AppendRecord(kRecordServerNonce, hello.nonce, &records.bytes) ||
      !AppendRecord(kRecordTime, TimeRecord(final_.timeStep, final_.startTime, final_.serverTime),
                    &records.bytes) ||
      !AppendRecord(kRecordMac, final_.mac, &records.bytes) ||
      !AppendRecord(kRecordDigest, digest, &records.bytes) ||
      records.bytes.size() > kMaxRecordValue) {
    return Fail(0, 22, u"The key records");
  }
  rc = send != nullptr
           ? send(applet_, session_, 3, static_cast<std::uint16_t>(records.bytes.size()),
                  reinterpret_cast<const std::uint8_t*>(records.bytes.data()))
           : kIhaMissingFunction;
  if (rc != kIhaSuccess) return Fail(rc, 23, u"IHA_SendData (key records)");
  // The final payload is processed only after the key records have reached the component.
  rc = process != nullptr
           ? process(applet_, session_, static_cast<std::uint16_t>(final_.payload.size()),
                     reinterpret_cast<const std::uint8_t*>(final_.payload.data()))
           : kIhaMissingFunction;
  if (rc != kIhaSuccess) return Fail(rc, 23, u"IHA_ProcessSVPMessage (final payload)");
  return 0;
}

std::uint32_t Exchange::End(Wiped* wrapped) {
  auto end = Function<PFN_IHA_EndProvisioning>("IHA_EndProvisioning");
  // The buffer is preset to the full 2000 bytes, and `size` tells the component how much it may
  // write.
  wrapped->bytes.assign(kMaxWrappedSecret, '\0');
  std::uint32_t size = kMaxWrappedSecret;
  const std::uint32_t rc =
      end != nullptr
          ? end(applet_, session_, &size, reinterpret_cast<std::uint8_t*>(wrapped->bytes.data()))
          : kIhaMissingFunction;
  // A failed call, or a size claiming more than the buffer, leaves the buffer empty. RequestNonce
  // then treats it as no secret.
  wrapped->bytes.resize(rc == kIhaSuccess && size <= kMaxWrappedSecret ? size : 0);
  return rc;
}

}  // namespace

std::uint32_t RequestNonce(const hardware::CProvisioner& provisioner, const std::string& userSid,
                           std::string* protectedData, std::string* credentialId,
                           log::CNQLog* log) {
  // Both outputs are cleared first, so every failing return leaves them empty.
  protectedData->clear();
  credentialId->clear();
  Exchange exchange(provisioner, log);
  const std::uint32_t result = exchange.Run();
  Wiped wrapped;
  // End runs even when Run failed, so the component's session is closed. Run's failure is still
  // the one returned.
  const std::uint32_t ended = exchange.End(&wrapped);
  if (result != 0) return result;
  if (ended != kIhaSuccess || wrapped.bytes.empty()) {
    // An end failure and a failed token document both report step 24. Here the status is the
    // component's answer.
    const std::uint32_t failed = DskppFlowResult(ended, 24);
    XEL_DSKPP_LOG(log, u"ERROR", u"Dskpp requestNonce: IHA_EndProvisioning gave no secret (%u)",
                  ended);
    return failed;
  }

  const DskppServerFinal& final = exchange.Final();
  store::SingleToken token;
  Wiped xml;
  // A failed UTF-8 conversion of the credential ID or issuer is reported as builder result 19,
  // giving 19 × 65536 + 24 = 1245208.
  const bool converted = platform::Utf8ToUtf16(final.credentialId, &token.TokenId) &&
                         platform::Utf8ToUtf16(final.issuer, &token.Issuer);
  token.FriendlyName = kDskppFriendlyName;
  token.Expiry = kDskppTokenExpiry;
  token.CredentialType = store::kCredentialHotp;
  token.AlgorithmName = u"HMAC-SHA1-TRUNC-6DIGITS";
  token.TimeStep = final.timeStep;
  token.Time = final.startTime;
  token.LastOTPGenTime = 0;
  // The wrapped secret is copied into the token. It is zeroed right after the document is written,
  // whether or not writing succeeded.
  token.Secret.assign(wrapped.bytes.begin(), wrapped.bytes.end());
  const int built = converted ? store::WriteSingleTokenXml(token, &xml.bytes) : 19;
  platform::SecureZero(token.Secret.data(), token.Secret.size());
  if (built != 0) {
    XEL_DSKPP_LOG(log, u"ERROR", u"Dskpp requestNonce: building the token document failed (%d)",
                  built);
    return DskppFlowResult(static_cast<std::uint32_t>(built), 24);
  }

  crypto::CMSCrypt crypt;
  // The SID's bytes serve as the entropy of the protection. The const_cast only meets the blob's
  // pointer type.
  platform::DATA_BLOB entropy{static_cast<platform::DWORD>(userSid.size()),
                              reinterpret_cast<platform::BYTE*>(const_cast<char*>(userSid.data()))};
  platform::DATA_BLOB plain{static_cast<platform::DWORD>(xml.bytes.size()),
                            reinterpret_cast<platform::BYTE*>(xml.bytes.data())};
  platform::DATA_BLOB sealed{0, nullptr};
  // A failed protection, or one that gives no buffer, reports the platform's last error at step
  // 25.
  if (!crypt.ProtectWithEntropy(&entropy, &plain, &sealed) || sealed.pbData == nullptr) {
    const std::uint32_t error = platform::GetLastError();
    XEL_DSKPP_LOG(log, u"ERROR", u"Dskpp requestNonce: protecting the token failed (%u)", error);
    return DskppFlowResult(error, 25);
  }
  // The protected bytes are copied out before the system buffer is released.
  protectedData->assign(reinterpret_cast<const char*>(sealed.pbData), sealed.cbData);
  crypt.FreeSystemBuffer(&sealed);
  *credentialId = final.credentialId;
  return 0;
}

}  // namespace xel::provisioning
