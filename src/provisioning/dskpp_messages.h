// The DSKPP messages of the hardware component's four-pass exchange, as this
// system builds and reads them: the client hello and the client nonce it
// sends, the server hello and the server's final message (in its PSKC form
// and in the older "SecretContainer" form) it reads, the records it hands
// to the component, and the digest over the exchange's transcript.
//
// Builders write prefixed names literally ("dskpp:Algorithm") and namespace
// declarations as ordinary attributes, and return the formatted UTF-8 dump.
// Readers find elements and attributes by local name (the prefix, declared
// or not, is not compared) among the direct children of an element (first
// match), and refuse what they cannot use with the number of the failing
// step; 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xel::provisioning {

constexpr char kDskppNamespace[] = "urn:ietf:params:xml:ns:keyprov:dskpp";
constexpr char kPskcNamespace[] = "urn:ietf:params:xml:ns:keyprov:pskc";

// A received message longer than this is refused at step 1 before it is
// parsed: the real ones are a few kilobytes.
constexpr std::size_t kMaxDskppMessage = 1u << 20;

// The client hello's encoder breaks its Base64 text into lines of this many
// characters (CR LF after each full line).
constexpr std::size_t kClientHelloLineLength = 111364;

// Standard Base64 with CR LF after each full line of `lineLength`
// characters (0: no line breaks).
std::string Base64EncodeLines(std::string_view bytes, std::size_t lineLength);

// Builds dskpp:KeyProvClientHello around the Base64 text of the component's
// first message. 0, or the failing step (1 document .. 11 serialisation).
[[nodiscard]] int BuildClientHello(std::string_view componentMessage, std::string* text);

// Builds dskpp:KeyProvClientNonce from the session ID, the Base64 of the
// component's encrypted nonce and the Base64 of its next message. 0, or the
// failing step (1 document .. 8 serialisation).
[[nodiscard]] int BuildClientNonce(std::string_view sessionId, std::string_view encryptedNonce,
                                   std::string_view componentMessage, std::string* text);

struct DskppServerHello {
  std::string sessionId;
  std::string certificate;    // Base64 text, as received
  std::string nonce;          // decoded
  std::string extensionData;  // decoded: the server's message to the component
};

// Reads the server hello. Steps: 1 too long or not parsed, 2 no root,
// 3 no SessionID, 4 empty SessionID, 5 no EncryptionKey, 6 no X509Data,
// 7 no X509Certificate, 8 no certificate text, 9 no Payload, 10 no Nonce,
// 11 no nonce text, 12 nonce not Base64, 13 empty nonce, 14 no Extensions,
// 15 no Extension, 16 no Data or no text, 17 data not Base64 or empty
// (spaces and line ends around it do not count).
[[nodiscard]] int ReadServerHello(std::string_view text, DskppServerHello* hello);

struct DskppServerFinal {
  bool olderForm = false;
  std::string mac;      // decoded
  std::string payload;  // decoded: the final message for the component
  bool hasManufacturer = false;
  std::string manufacturer;
  std::string issuer;
  std::string credentialId;
  std::string credentialType;
  std::uint32_t timeStep = 0;
  std::uint32_t startTime = 0;
  std::uint32_t serverTime = 0;
  ~DskppServerFinal();
};

// Reads the server's final message: the older form when the text contains
// "SecretContainer", else the PSKC form. Steps of both forms: 1 too long or
// not parsed, 2 no root, 3 no Mac, 4 no MAC text, 5 MAC not Base64, 6 empty
// MAC, 7 no Extensions, 8 no first Extension, 9 no Data, 10 no data text,
// 11 data not Base64 or empty; for the server time, 30 no second Extension
// or no Data in it, 31 no text, 32 not Base64, 33 not XML or no root,
// 34 no CurrentTime, 35 no text, 36 not a number.
// PSKC form: 12 no KeyPackage, 13 no KeyContainer, 14 no inner KeyPackage,
// 16 no Key, 18 no Id, 19 empty Id, 20 no Algorithm, 21 empty Algorithm,
// 23 no Key Data or no TimeInterval in it, 24 no PlainValue in it, 25 time
// step not a number from 1 to 255, 26 no Time PlainValue, 27 not a number.
// Older form: 12 no KeyPackage, 13 no SecretContainer, 14 no Device, 15 no
// Secret, 16 no Id or empty, 17 no type, 18 type other than "HOTP",
// 19 no Issuer, 20 no Usage, 21 no TimeStep, 22 time step not a number from
// 1 to 255, 23 no Time, 24 not a number.
[[nodiscard]] int ReadServerFinal(std::string_view text, DskppServerFinal* final);

// Record tags of the data handed to the component.
constexpr std::uint8_t kRecordCertificate = 1;
constexpr std::uint8_t kRecordServerNonce = 3;
constexpr std::uint8_t kRecordTime = 4;
constexpr std::uint8_t kRecordMac = 5;
constexpr std::uint8_t kRecordDigest = 6;
constexpr std::size_t kRecordHeader = 3;
constexpr std::size_t kMaxRecordValue = 0xFFFF;
constexpr std::size_t kTimeRecordSize = 13;

// Appends tag, two-byte length (most significant first) and value to
// `out`. False, with `out` unchanged, for a value over 65,535 bytes.
[[nodiscard]] bool AppendRecord(std::uint8_t tag, std::string_view value, std::string* out);

// The 13-byte time record: 1, 2, 6, 1, the time step's low 8 bits, the
// start time and the server time (4 bytes each, most significant first).
std::string TimeRecord(std::uint32_t timeStep, std::uint32_t startTime, std::uint32_t serverTime);

// SHA-256 over the client hello, the server hello and the client nonce
// texts, in that order (32 bytes). False when the digest fails.
[[nodiscard]] bool TranscriptDigest(std::string_view clientHello, std::string_view serverHello,
                                    std::string_view clientNonce, std::string* digest);

}  // namespace xel::provisioning
