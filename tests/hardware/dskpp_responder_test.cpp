// The service's DSKPP answering on its own, with a client made of the
// shared test key's derivations: a session answers one client nonce (a
// replay, a wrong proof or a key that cannot be kept ends it), and client
// hellos that never go on do not pile up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec.h"
#include "dskpp_responder.h"
#include "simulated_component_protocol.h"

namespace xel::test {
namespace {

namespace sim = xel::simulated;

// The text between `open` and the next "<" in `body`, without white space.
std::string Between(const std::string& body, const std::string& open) {
  const auto at = body.find(open);
  if (at == std::string::npos) return {};
  const auto from = at + open.size();
  std::string text = body.substr(from, body.find_first_of("<\"", from) - from);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

// The component's side of the exchange, as the simulated component runs it.
struct Client {
  std::string c1 = xelprov::RandomBytes(sim::kChallengeSize);
  std::string rc = xelprov::RandomBytes(sim::kNonceSize);
  std::string sessionId, s1, rs;

  std::string Hello() const {
    return "<dskpp:KeyProvClientHello xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\">"
           "<dskpp:Data>" +
           xelprov::Base64(sim::kHelloMagic + c1) + "</dskpp:Data></dskpp:KeyProvClientHello>";
  }
  // Takes the session, the server's challenge and nonce from its hello.
  bool Read(const std::string& hello) {
    std::string svp1;
    sessionId = Between(hello, "SessionID=\"");
    if (!xelprov::Base64Decode(Between(hello, "<xels:Data>"), &svp1) ||
        !xelprov::Base64Decode(Between(hello, "<dskpp:Nonce>"), &rs)) {
      return false;
    }
    const std::size_t magic = sizeof sim::kSvp1Magic - 1;
    if (svp1.size() < magic + sim::kChallengeSize) return false;
    s1 = svp1.substr(magic, sim::kChallengeSize);
    return svp1 == sim::kSvp1Magic + s1 + sim::Svp1Proof(c1, s1);
  }
  std::string Nonce(bool rightProof = true) const {
    const std::string en = sim::Xor(rc, sim::NonceMask(s1));
    std::string proof = sim::Svp2Proof(c1, s1, en);
    if (!rightProof) proof[0] = static_cast<char>(proof[0] ^ 1);
    return "<dskpp:KeyProvClientNonce xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\" "
           "SessionID=\"" +
           sessionId + "\"><dskpp:EncryptedNonce>" + xelprov::Base64(en) +
           "</dskpp:EncryptedNonce><dskpp:Data>" + xelprov::Base64(sim::kSvp2Magic + proof) +
           "</dskpp:Data></dskpp:KeyProvClientNonce>";
  }
};

class DskppResponderTest : public ::testing::Test {
 protected:
  xelprov::DskppResponder::Answer Send(const std::string& body) {
    return responder_.Respond(body, 1700000000u, [this](const xelprov::DskppKey& key) {
      keys_.push_back(key.key);
      return keep_ ? "XELHW" + std::to_string(keys_.size()) : std::string();
    });
  }
  // A client whose hello the responder answered.
  Client Started() {
    Client client;
    const auto hello = Send(client.Hello());
    EXPECT_EQ(hello.status, 200) << hello.summary;
    EXPECT_TRUE(client.Read(hello.body)) << hello.body;
    return client;
  }

  xelprov::DskppResponder responder_{xelprov::DskppOptions{}};
  std::vector<std::string> keys_;
  bool keep_ = true;
};

TEST_F(DskppResponderTest, ASessionAnswersOneNonceWithTheComponentsKey) {
  const Client client = Started();
  const auto final = Send(client.Nonce());
  ASSERT_EQ(final.status, 200) << final.summary;
  EXPECT_EQ(final.pass, 2);
  ASSERT_EQ(keys_.size(), 1u);
  // The key the component derives from its nonce and the server's.
  EXPECT_EQ(keys_[0], sim::TokenKey(client.rc, client.rs));
  EXPECT_NE(final.body.find("Id=\"XELHW1\""), std::string::npos);
  EXPECT_EQ(final.summary,
            "client nonce of session " + client.sessionId + " -> issued time token XELHW1");

  // The same nonce again issues nothing.
  const auto replay = Send(client.Nonce());
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.summary, "client nonce refused: no such session");
  EXPECT_EQ(keys_.size(), 1u);
}

TEST_F(DskppResponderTest, AWrongProofOrAKeyNotKeptEndsTheSession) {
  Client wrong = Started();
  EXPECT_EQ(Send(wrong.Nonce(false)).status, 400);
  EXPECT_EQ(Send(wrong.Nonce()).status, 400);

  keep_ = false;
  const Client unkept = Started();
  const auto failed = Send(unkept.Nonce());
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.empty());
  keep_ = true;
  EXPECT_EQ(Send(unkept.Nonce()).status, 400);
  EXPECT_EQ(keys_.size(), 1u);  // the one that could not be kept

  const struct {
    const char* what;
    std::string body;
  } refused[] = {
      {"not XML", "KeyProvClientHello"},
      {"a hello not from the component", "<KeyProvClientHello><Data>" +
                                             xelprov::Base64("another component") +
                                             "</Data>"
                                             "</KeyProvClientHello>"},
      {"a hello whose data is not Base64",
       "<KeyProvClientHello><Data>%%%%</Data></KeyProvClientHello>"},
      {"a nonce without a session", "<KeyProvClientNonce><Data>AAAA</Data></KeyProvClientNonce>"},
  };
  for (const auto& c : refused) {
    const auto answer = Send(c.body);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_TRUE(answer.body.empty()) << c.what;
    EXPECT_EQ(answer.summary.find(c.body), std::string::npos) << c.what;
  }
}

TEST_F(DskppResponderTest, HellosThatNeverGoOnAreForgottenOldestFirst) {
  const Client first = Started();
  const Client second = Started();
  for (std::size_t i = 2; i < xelprov::DskppResponder::kMaxOpenSessions; ++i) {
    ASSERT_EQ(Send(Client().Hello()).status, 200);
  }
  // One more forgets the oldest only.
  const Client last = Started();
  EXPECT_EQ(Send(first.Nonce()).status, 400);
  EXPECT_EQ(Send(second.Nonce()).status, 200);
  EXPECT_EQ(Send(last.Nonce()).status, 200);
}

}  // namespace
}  // namespace xel::test
