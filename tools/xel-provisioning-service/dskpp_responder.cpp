/*
 * Answers the two passes of a DSKPP exchange for a time-based token, with Respond routing each
 * body to Hello or Finish by a marker it contains. Hello checks the client's Data extension, draws
 * the server's random values, sends a ServerHello and stores a Session under a fresh SessionID.
 * Finish takes that session out by the root's SessionID attribute, checks the client's proof and
 * derives the token key. It then has the caller's issue callback keep the key and returns a
 * ServerFinished whose MAC covers both passes. Sessions are shared between threads under mutex_,
 * and byte strings holding secrets are wiped when their holders are destroyed.
 */
#include "dskpp_responder.h"

#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>

#include "codec.h"
#include "simulated_component_protocol.h"

namespace xelprov {

namespace sim = xel::simulated;

namespace {

XmlDocument Parse(const std::string& body) {
  bool refused = false;
  // Refused bodies and ill-formed ones both come back null, so callers see only a missing root.
  return ParseRequestXml(body, &refused);
}

std::string Text(xmlNodePtr node) {
  if (node == nullptr) return {};
  // xmlNodeGetContent joins the text of every descendant into a new buffer that has to be freed
  // here.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
void Wipe(std::string* bytes) { OPENSSL_cleanse(bytes->data(), bytes->size()); }

// Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
std::string Be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string Hex(const std::string& bytes) {
  // Two uppercase digits per byte, so the 12 random id bytes make 24 characters.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Both responses start with kHeader and declare kNamespaces on their root element.
constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kNamespaces[] =
    " xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\""
    " xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\""
    " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""
    " xmlns:xels=\"http://schemas.korvane.com/xelaccess/provisioning/\"";

}  // namespace

// Each destructor wipes the secret bytes it holds. The Session copied out in Finish and the one
// erased from the map are each wiped when they die.
DskppKey::~DskppKey() { Wipe(&key); }

DskppResponder::Session::~Session() {
  Wipe(&c1);
  Wipe(&s1);
  Wipe(&rs);
}

DskppResponder::Answer DskppResponder::Respond(const std::string& body, std::uint32_t now,
                                               const Issue& issue) {
  Answer answer;
  // Routing is by substring of the raw text, before any parsing; a body naming both messages goes
  // to Hello.
  if (body.find("KeyProvClientHello") != std::string::npos) {
    answer.pass = 1;
    // A step that set its own summary keeps it; otherwise a generic refusal summary is filled in.
    if (!Hello(body, &answer) && answer.summary.empty()) answer.summary = "client hello refused";
  } else if (body.find("KeyProvClientNonce") != std::string::npos) {
    answer.pass = 2;
    if (!Finish(body, now, issue, &answer) && answer.summary.empty()) {
      answer.summary = "client nonce refused";
    }
  } else {
    answer.summary = "not a DSKPP request";
  }
  return answer;
}

bool DskppResponder::Hello(const std::string& body, Answer* answer) {
  const auto doc = Parse(body);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  std::string message;
  if (root == nullptr || !Base64Decode(Text(FindElement(root, "Data")), &message)) return false;
  // sizeof on the magic array counts its terminating NUL, which the wire form does not carry.
  const std::size_t magic = sizeof sim::kHelloMagic - 1;
  // The decoded Data must be exactly the magic followed by kChallengeSize bytes, and only those
  // trailing bytes are kept in the session.
  if (message.size() != magic + sim::kChallengeSize ||
      message.compare(0, magic, sim::kHelloMagic) != 0) {
    answer->summary = "client hello refused: not the simulated component's";
    return false;
  }
  // The session is built locally and moved into sessions_ only once the response text exists, so
  // the lock is held just for the map update.
  Session session;
  session.c1 = message.substr(magic);
  session.s1 = RandomBytes(sim::kChallengeSize);
  session.rs = RandomBytes(16);
  const std::string idBytes = RandomBytes(12);
  // RandomBytes returns empty when the generator fails, so any size mismatch means failure; the
  // answer is then 500 and no session is stored.
  if (session.s1.size() != sim::kChallengeSize || session.rs.size() != 16 || idBytes.size() != 12) {
    answer->status = 500;
    answer->summary = "client hello refused: no random bytes";
    return false;
  }
  // The raw request here, and the exact response text below, are kept because Finish hashes them
  // together with the nonce request.
  session.clientHello = body;
  // The id is "S" plus 24 hex digits, 25 characters in all.
  const std::string id = "S" + Hex(idBytes);
  const std::string svp1 = sim::kSvp1Magic + session.s1 + sim::Svp1Proof(session.c1, session.s1);
  // The extension's text ends in spaces and line ends, as a formatting
  // server leaves it.
  answer->body = std::string(kHeader) + "<dskpp:KeyProvServerHello" + kNamespaces +
                 " Version=\"1.0\" SessionID=\"" + id +
                 "\" Status=\"Continue\">\n"
                 "  <dskpp:KeyType>urn:ietf:params:xml:ns:keyprov:pskc:totp</dskpp:KeyType>\n"
                 "  <dskpp:EncryptionAlgorithm>http://www.w3.org/2001/05/xmlenc#rsa_1_5"
                 "</dskpp:EncryptionAlgorithm>\n"
                 "  <dskpp:MacAlgorithm>http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256"
                 "</dskpp:MacAlgorithm>\n"
                 "  <dskpp:EncryptionKey><ds:X509Data><ds:X509Certificate>" +
                 Base64("test service certificate") +
                 "</ds:X509Certificate></ds:X509Data></dskpp:EncryptionKey>\n"
                 "  <dskpp:KeyPackageFormat>urn:ietf:params:xml:ns:keyprov:dskpp:pskc-key-container"
                 "</dskpp:KeyPackageFormat>\n"
                 "  <dskpp:Payload><dskpp:Nonce>" +
                 Base64(session.rs) +
                 "</dskpp:Nonce></dskpp:Payload>\n"
                 "  <dskpp:Extensions>\n"
                 "    <dskpp:Extension Critical=\"true\"><xels:Data>" +
                 Base64(svp1) +
                 "  \r  </xels:Data></dskpp:Extension>\n"
                 "  </dskpp:Extensions>\n"
                 "</dskpp:KeyProvServerHello>\n";
  session.serverHello = answer->body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At kMaxOpenSessions, the oldest sessions in order_ are evicted first, so hellos without a
    // following nonce cannot grow the map without bound.
    while (sessions_.size() >= kMaxOpenSessions && !order_.empty()) {
      sessions_.erase(order_.front());
      order_.pop_front();
    }
    sessions_.emplace(id, std::move(session));
    order_.push_back(id);
  }
  answer->status = 200;
  answer->summary = "client hello -> session " + id;
  return true;
}

bool DskppResponder::Finish(const std::string& body, std::uint32_t now, const Issue& issue,
                            Answer* answer) {
  const auto doc = Parse(body);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) return false;
  // A missing attribute yields an empty id, which matches no session.
  xmlChar* idText = xmlGetProp(root, reinterpret_cast<const xmlChar*>("SessionID"));
  const std::string id = idText != nullptr ? reinterpret_cast<const char*>(idText) : "";
  xmlFree(idText);
  Session session;
  {
    // A session answers one nonce only.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
      answer->summary = "client nonce refused: no such session";
      return false;
    }
    // The session is copied out and erased before the proof is checked. A refused or failing nonce
    // therefore also ends it, and a retry needs a new hello.
    session = found->second;
    sessions_.erase(found);
    std::erase(order_, id);
  }
  std::string en;
  std::string message;
  // The encrypted nonce must decode to exactly kNonceSize bytes, and the Data extension must equal
  // kSvp2Magic followed by the proof over c1, s1 and that nonce.
  if (!Base64Decode(Text(FindElement(root, "EncryptedNonce")), &en) ||
      en.size() != sim::kNonceSize || !Base64Decode(Text(FindElement(root, "Data")), &message) ||
      message != sim::kSvp2Magic + sim::Svp2Proof(session.c1, session.s1, en)) {
    answer->summary = "client nonce refused: the component's proof does not match";
    return false;
  }
  // rc is wiped as soon as the key is derived from it; the DskppKey's destructor wipes the key
  // itself when Finish returns.
  std::string rc = sim::Xor(en, sim::NonceMask(session.s1));
  DskppKey key;
  key.key = sim::TokenKey(rc, session.rs);
  Wipe(&rc);
  key.timeStep = options_.timeStep;
  key.startTime = options_.startTime;
  // 13 bytes: four fixed bytes, then the time step as one byte (only its low 8 bits; 30 stays 30),
  // then the start time and now, four big-endian bytes each.
  const std::string timeRecord = std::string{1, 2, 6, 1, static_cast<char>(options_.timeStep)} +
                                 Be32(options_.startTime) + Be32(now);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The transcript is the stored hello request, the stored hello response and this request, in
  // that order; its 32-byte SHA-256 digest goes into the MAC.
  const std::string transcript = session.clientHello + session.serverHello + body;
  SHA256(reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(), digest);
  const std::string mac =
      sim::ServerMac(key.key, session.rs, timeRecord,
                     std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  const std::string payload = sim::kFinalMagic + sim::FinalProof(session.s1, mac);
  // issue runs only after every check has passed. An empty token id means the key could not be
  // kept, and the answer is 500 with the session already gone.
  const std::string tokenId = issue(key);
  if (tokenId.empty()) {
    answer->status = 500;
    answer->summary = "client nonce of session " + id + ": the token could not be kept";
    return false;
  }
  // The current time travels as Base64 of a small XML fragment in an extension of its own.
  const std::string serverTime =
      Base64("<ServerTime><CurrentTime>" + std::to_string(now) + "</CurrentTime></ServerTime>");
  const std::string extensions = "  <dskpp:Extensions>\n    <dskpp:Extension><xels:Data>" +
                                 Base64(payload) +
                                 "</xels:Data></dskpp:Extension>\n"
                                 "    <dskpp:Extension><xels:Data>" +
                                 serverTime +
                                 "</xels:Data></dskpp:Extension>\n"
                                 "  </dskpp:Extensions>\n";
  // Issuer, token id and secret type come from outside, so they are escaped; each lands in element
  // text or a double-quoted attribute.
  const std::string issuer = XmlEscape(options_.issuer);
  const std::string idAttribute = XmlEscape(tokenId);
  std::string package;
  // olderForm picks the SecretContainer layout; otherwise a PSKC KeyContainer is used, with
  // DeviceInfo only when withManufacturer is set. Neither layout writes key.key into the body.
  if (options_.olderForm) {
    package =
        "  <dskpp:KeyPackage>\n    <SecretContainer>\n      <Device>\n        <Secret type=\"" +
        XmlEscape(options_.secretType) + "\" Id=\"" + idAttribute + "\">\n          <Issuer>" +
        issuer + "</Issuer>\n          <Usage otp=\"true\"><TimeStep>" +
        std::to_string(options_.timeStep) + "</TimeStep></Usage>\n          <Time>" +
        std::to_string(options_.startTime) +
        "</Time>\n        </Secret>\n      </Device>\n    </SecretContainer>\n"
        "  </dskpp:KeyPackage>\n";
  } else {
    package =
        "  <dskpp:KeyPackage>\n    <dskpp:KeyContainer Version=\"1.0\">\n"
        "      <pskc:KeyPackage>\n" +
        std::string(options_.withManufacturer
                        ? "        <pskc:DeviceInfo><pskc:Manufacturer>XEL</pskc:Manufacturer>"
                          "</pskc:DeviceInfo>\n"
                        : "") +
        "        <pskc:Key Id=\"" + idAttribute +
        "\" Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:totp\" Issuer=\"" + issuer +
        "\">\n          <pskc:Data>\n"
        "            <pskc:TimeInterval><pskc:PlainValue>" +
        std::to_string(options_.timeStep) +
        "</pskc:PlainValue></pskc:TimeInterval>\n"
        "            <pskc:Time><pskc:PlainValue>" +
        std::to_string(options_.startTime) +
        "</pskc:PlainValue></pskc:Time>\n"
        "          </pskc:Data>\n        </pskc:Key>\n      </pskc:KeyPackage>\n"
        "    </dskpp:KeyContainer>\n  </dskpp:KeyPackage>\n";
  }
  answer->body =
      std::string(kHeader) + "<dskpp:KeyProvServerFinished" + kNamespaces +
      " Version=\"1.0\" SessionID=\"" + id + "\" Status=\"Success\">\n" + package + extensions +
      "  <dskpp:Mac MacAlgorithm=\"http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256\">" +
      Base64(mac) + "</dskpp:Mac>\n</dskpp:KeyProvServerFinished>\n";
  answer->status = 200;
  answer->summary = "client nonce of session " + id + " -> issued time token " + tokenId;
  return true;
}

}  // namespace xelprov
