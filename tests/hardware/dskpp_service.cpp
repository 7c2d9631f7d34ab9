#include "dskpp_service.h"

#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "fake_protocol.h"

namespace xel::test {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The first element called `name` (local name) below `node`, depth first.
xmlNodePtr Find(xmlNodePtr node, const char* name) {
  for (xmlNodePtr child = node != nullptr ? node->children : nullptr; child != nullptr;
       child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(child->name, X(name)) == 0) return child;
    if (xmlNodePtr found = Find(child, name)) return found;
  }
  return nullptr;
}

std::string Text(xmlNodePtr node) {
  if (node == nullptr) return {};
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string Random(std::size_t size) {
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

std::string Be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::uint32_t Now() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kNamespaces[] =
    " xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\""
    " xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\""
    " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""
    " xmlns:xels=\"http://schemas.korvane.com/xelaccess/provisioning/\"";

}  // namespace

std::string TestBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool TestBase64Decode(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return false;
  std::size_t size = static_cast<std::size_t>(length);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  *bytes = out;
  return true;
}

DskppService::DskppService() : DskppService(Options{}) {}

DskppService::DskppService(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/dskpp", [this](const httplib::Request& request, httplib::Response& response) {
    std::string reply;
    int status = 200;
    Handle(request.body, &reply, &status);
    response.status = status;
    response.set_content(reply, "text/xml");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no port for the DSKPP service");
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  // A stop before the thread runs its loop would not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DskppService::~DskppService() {
  server_->stop();
  thread_->join();
}

std::string DskppService::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dskpp";
}

void DskppService::SetTamper(Tamper tamper) {
  std::lock_guard<std::mutex> lock(mutex_);
  tamper_ = std::move(tamper);
}

int DskppService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> DskppService::TokenIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, token] : tokens_) ids.push_back(id);
  return ids;
}

bool DskppService::Verify(const std::string& tokenId, const std::string& code,
                          std::uint32_t time) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tokens_.find(tokenId);
  if (found == tokens_.end() || time < found->second.startTime) return false;
  const Token& token = found->second;
  return fake::Hotp(token.key, (time - token.startTime) / token.timeStep) == code;
}

void DskppService::Handle(const std::string& body, std::string* reply, int* status) {
  Tamper tamper;
  bool ok = false;
  int pass = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    tamper = tamper_;
    if (body.find("KeyProvClientHello") != std::string::npos) {
      pass = 1;
      ok = Hello(body, reply);
    } else if (body.find("KeyProvClientNonce") != std::string::npos) {
      pass = 2;
      ok = Finish(body, reply);
    }
  }
  if (!ok) {
    *status = 400;
    *reply = "bad request";
  }
  if (tamper && pass != 0) tamper(pass, reply, status);
}

bool DskppService::Hello(const std::string& body, std::string* reply) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  std::string message;
  if (root == nullptr || !TestBase64Decode(Text(Find(root, "Data")), &message)) return false;
  const std::size_t magic = sizeof fake::kHelloMagic - 1;
  if (message.size() != magic + fake::kChallengeSize ||
      message.compare(0, magic, fake::kHelloMagic) != 0) {
    return false;
  }
  Session session;
  session.c1 = message.substr(magic);
  session.s1 = Random(fake::kChallengeSize);
  session.rs = Random(16);
  session.clientHello = body;
  const std::string id = "SESSION-" + std::to_string(nextSession_++);
  const std::string svp1 = fake::kSvp1Magic + session.s1 + fake::Svp1Proof(session.c1, session.s1);
  // The extension's text ends in spaces and line ends, as a formatting
  // server leaves it.
  *reply = std::string(kHeader) + "<dskpp:KeyProvServerHello" + kNamespaces +
           " Version=\"1.0\" SessionID=\"" + id +
           "\" Status=\"Continue\">\n"
           "  <dskpp:KeyType>urn:ietf:params:xml:ns:keyprov:pskc:totp</dskpp:KeyType>\n"
           "  <dskpp:EncryptionAlgorithm>http://www.w3.org/2001/05/xmlenc#rsa_1_5"
           "</dskpp:EncryptionAlgorithm>\n"
           "  <dskpp:MacAlgorithm>http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256"
           "</dskpp:MacAlgorithm>\n"
           "  <dskpp:EncryptionKey><ds:X509Data><ds:X509Certificate>" +
           TestBase64("test service certificate") +
           "</ds:X509Certificate></ds:X509Data></dskpp:EncryptionKey>\n"
           "  <dskpp:KeyPackageFormat>urn:ietf:params:xml:ns:keyprov:dskpp:pskc-key-container"
           "</dskpp:KeyPackageFormat>\n"
           "  <dskpp:Payload><dskpp:Nonce>" +
           TestBase64(session.rs) +
           "</dskpp:Nonce></dskpp:Payload>\n"
           "  <dskpp:Extensions>\n"
           "    <dskpp:Extension Critical=\"true\"><xels:Data>" +
           TestBase64(svp1) +
           "  \r  </xels:Data></dskpp:Extension>\n"
           "  </dskpp:Extensions>\n"
           "</dskpp:KeyProvServerHello>\n";
  session.serverHello = *reply;
  sessions_[id] = session;
  return true;
}

bool DskppService::Finish(const std::string& body, std::string* reply) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) return false;
  xmlChar* idText = xmlGetProp(root, X("SessionID"));
  const std::string id = idText != nullptr ? reinterpret_cast<const char*>(idText) : "";
  xmlFree(idText);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  const Session session = found->second;
  sessions_.erase(found);
  std::string en;
  std::string message;
  if (!TestBase64Decode(Text(Find(root, "EncryptedNonce")), &en) || en.size() != fake::kNonceSize ||
      !TestBase64Decode(Text(Find(root, "Data")), &message) ||
      message != fake::kSvp2Magic + fake::Svp2Proof(session.c1, session.s1, en)) {
    return false;
  }
  const std::string rc = fake::Xor(en, fake::NonceMask(session.s1));
  Token token;
  token.key = fake::TokenKey(rc, session.rs);
  token.timeStep = options_.timeStep;
  token.startTime = options_.startTime;
  const std::uint32_t now = Now();
  const std::string timeRecord = std::string{1, 2, 6, 1, static_cast<char>(options_.timeStep)} +
                                 Be32(options_.startTime) + Be32(now);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string transcript = session.clientHello + session.serverHello + body;
  SHA256(reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(), digest);
  const std::string mac =
      fake::ServerMac(token.key, session.rs, timeRecord,
                      std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  const std::string payload = fake::kFinalMagic + fake::FinalProof(session.s1, mac);
  const std::string tokenId = "XELHW" + std::to_string(1000000 + nextToken_++);
  const std::string serverTime =
      TestBase64("<ServerTime><CurrentTime>" + std::to_string(now) + "</CurrentTime></ServerTime>");
  const std::string extensions = "  <dskpp:Extensions>\n    <dskpp:Extension><xels:Data>" +
                                 TestBase64(payload) +
                                 "</xels:Data></dskpp:Extension>\n"
                                 "    <dskpp:Extension><xels:Data>" +
                                 serverTime +
                                 "</xels:Data></dskpp:Extension>\n"
                                 "  </dskpp:Extensions>\n";
  std::string package;
  if (options_.olderForm) {
    package =
        "  <dskpp:KeyPackage>\n    <SecretContainer>\n      <Device>\n        <Secret type=\"" +
        options_.secretType + "\" Id=\"" + tokenId + "\">\n          <Issuer>" + options_.issuer +
        "</Issuer>\n          <Usage otp=\"true\"><TimeStep>" + std::to_string(options_.timeStep) +
        "</TimeStep></Usage>\n          <Time>" + std::to_string(options_.startTime) +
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
        "        <pskc:Key Id=\"" + tokenId +
        "\" Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:totp\" Issuer=\"" + options_.issuer +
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
  *reply = std::string(kHeader) + "<dskpp:KeyProvServerFinished" + kNamespaces +
           " Version=\"1.0\" SessionID=\"" + id + "\" Status=\"Success\">\n" + package +
           extensions +
           "  <dskpp:Mac MacAlgorithm=\"http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256\">" +
           TestBase64(mac) + "</dskpp:Mac>\n</dskpp:KeyProvServerFinished>\n";
  tokens_[tokenId] = token;
  return true;
}

}  // namespace xel::test
