/*
 * Checks the sealed list file from both ends: SaveListFile encrypts the text that
 * WriteRelyingPartyList produces, and LoadListFile or UnsealListBytes turns it back into a list.
 * Any truncated, extended, bit-flipped, plain or foreign-keyed input must make the load return
 * false with both record maps empty. The tests also check the folder after each step, so loads and
 * saves leave no side files beyond the lock file that the manager's saves use. A save cut short by
 * a file-size limit in a forked child must keep the previous file, and a reloaded manager keeps
 * only the marks it writes to the file.
 */
#include "relyingparty/sealed_list_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/listfilekey.h"
#include "crypto/winaes.h"
#include "hermetic.h"
#include "relyingparty/list_format.h"
#include "relyingparty/relying_party_manager.h"

namespace xel::relyingparty {
namespace {

using xel::test::FolderEntries;

const std::string kBank = "https://www.bank.test";

// Each call builds an equal list, so a loaded list can be compared with a fresh copy. One record
// fills every page field and the other sets only its domain, so both filled and default fields go
// through the round trip.
XELRelyingPartyList BankList() {
  XELRelyingPartyList list;
  list.Version = "7";
  list.LastUpdateTime = "2026-12-01T10:00:00Z";
  XELRelyingParty bank;
  bank.Domain = "bank.test";
  bank.Organization = "Bank";
  bank.LoginPage.LoginPageURLs = {kBank + "/login"};
  bank.LoginPage.CodePageURLs = {kBank + "/otp"};
  bank.RegistrationPage.RegistrationURL = kBank + "/enroll";
  list.RelyingParties[bank.Domain] = bank;
  list.RelyingParties["shop.test"].Domain = "shop.test";
  return list;
}

TEST(SealedListFile, RoundTripIsSealedAndLeavesNoPlainCopy) {
  auto path = xel::test::TestRoot() / "lists/Xel.xwl";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(SaveListFile(path, BankList()));
  const std::string sealed = xel::test::ReadFile(path);
  const std::string plain = WriteRelyingPartyList(BankList());
  // The seal adds exactly 64 bytes to the plain encoding, whatever its length; the truncation
  // cases below rely on this fixed overhead.
  EXPECT_EQ(sealed.size(), plain.size() + 64);
  // Neither a domain nor the format's version key shows up in the sealed bytes, so the list is not
  // stored as readable text.
  EXPECT_EQ(sealed.find("bank.test"), std::string::npos);
  EXPECT_EQ(sealed.find("XELVersion"), std::string::npos);

  XELRelyingPartyList loaded;
  ASSERT_TRUE(LoadListFile(path, &loaded));
  EXPECT_EQ(loaded, BankList());
  // Loading opens the bytes in memory: nothing but the list in the folder.
  EXPECT_EQ(FolderEntries(path.parent_path()), std::vector<std::string>{"Xel.xwl"});
}

TEST(SealedListFile, DamagedOrForeignFilesLoadEmpty) {
  auto path = xel::test::TestRoot() / "Xel.xwl";
  ASSERT_TRUE(SaveListFile(path, BankList()));
  const std::string good = xel::test::ReadFile(path);
  // Success means the load failed and both record maps stayed empty, so a load that fills part of
  // the list before failing still fails the test.
  auto loadsEmpty = [&](const std::string& bytes) {
    xel::test::WriteFile(path, bytes);
    XELRelyingPartyList list;
    bool ok = LoadListFile(path, &list);
    return !ok && list.RelyingParties.empty() && list.IdRelyingParties.empty();
  };

  EXPECT_TRUE(loadsEmpty(""));
  // 63 bytes is one short of the 64-byte overhead, so it cannot hold even an empty payload; the
  // next two cases drop the last byte or add one.
  EXPECT_TRUE(loadsEmpty(good.substr(0, 63)));
  EXPECT_TRUE(loadsEmpty(good.substr(0, good.size() - 1)));
  EXPECT_TRUE(loadsEmpty(good + "x"));
  EXPECT_TRUE(loadsEmpty(WriteRelyingPartyList(BankList())));  // plain, not sealed
  // The first byte flipped in its lowest bit, loaded through the file path.
  EXPECT_TRUE(loadsEmpty(std::string(1, static_cast<char>(good[0] ^ 1)) + good.substr(1)));
  // Every single flipped bit, in the ciphertext and in the tag, is refused
  // (checked in memory: the file path above is the same code).
  int accepted = 0;
  // Flipping each of the 8 bits of each of the N bytes gives 8N unseal attempts, and every one
  // must be refused.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      std::string plain;
      if (UnsealListBytes(bad, &plain)) ++accepted;
    }
  }
  EXPECT_EQ(accepted, 0);

  // Sealed under another master key.
  crypto::WinAESwithHMAC other(nullptr, crypto::kListFileEnvelopeFlags);
  // The real master key with its first bit flipped; the envelope flags and IV are the loader's, so
  // only the key differs.
  std::uint8_t key[32];
  crypto::ListFileMasterKey(key);
  key[0] ^= 1;
  ASSERT_TRUE(other.SetKeyWithIv(key, 32, crypto::kListFileIv, crypto::kListFileIvSize));
  std::string plain = WriteRelyingPartyList(BankList());
  // Encrypt works in place: the buffer is sized by RequiredBufferSize, the plaintext sits at its
  // front, and sealedLength reports how many bytes to keep.
  std::string buffer(crypto::WinAESwithHMAC::RequiredBufferSize(plain.size()), '\0');
  buffer.replace(0, plain.size(), plain);
  platform::DWORD sealedLength = 0;
  ASSERT_TRUE(other.Encrypt(reinterpret_cast<platform::BYTE*>(buffer.data()), buffer.size(),
                            plain.size(), &sealedLength));
  buffer.resize(sealedLength);
  EXPECT_TRUE(loadsEmpty(buffer));

  // The good file still loads.
  XELRelyingPartyList list;
  // Restoring the saved bytes must load again, so each refusal above came from the bytes and not
  // from some state left behind by an earlier load.
  xel::test::WriteFile(path, good);
  EXPECT_TRUE(LoadListFile(path, &list));
}

TEST(SealedListFile, ManagersKeepSavedFlagsAndDropMemoryFlags) {
  auto path = xel::test::TestRoot() / "lists/Xel.xwl";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(SaveListFile(path, BankList()));
  {
    // The manager lives only in this block, so it is gone before the second manager reads the
    // file.
    auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
    ASSERT_TRUE(m->IsRelyingParty(kBank + "/login"));
    EXPECT_TRUE(m->MarkRegistrationFilled(""));
    EXPECT_TRUE(m->MarkOfferDismissed(""));
    EXPECT_TRUE(m->MarkNeverOffer(""));
    EXPECT_TRUE(m->MarkRegistered(""));
  }
  auto again = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
  // After the reload the Registered and NeverOffer marks are still there, while RegistrationFilled
  // and OfferDismissed read false: only the first two reach the file.
  EXPECT_TRUE(again->IsRegistered(kBank + "/login"));
  EXPECT_TRUE(again->IsNeverOffer(""));
  EXPECT_FALSE(again->IsRegistrationFilled(""));
  EXPECT_FALSE(again->IsOfferDismissed(""));
  // Two saves and two loads left nothing beside the list but the savers'
  // lock file.
  EXPECT_EQ(FolderEntries(path.parent_path()),
            (std::vector<std::string>{"Xel.xwl", "Xel.xwl.lock"}));
}

// A save that fails while writing (the file size limit is hit) leaves the
// previous list readable.
TEST(SealedListFile, FailedSaveKeepsThePreviousList) {
  auto folder = xel::test::TestRoot() / "lists";
  std::filesystem::create_directories(folder);
  auto path = folder / "Xel.xwl";
  ASSERT_TRUE(SaveListFile(path, BankList()));
  const std::string before = xel::test::ReadFile(path);
  // Forking confines the file-size limit to the child. SIGXFSZ is ignored there, so going over the
  // limit makes the write fail instead of killing the process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // The first list was saved before this limit was set; the 500 extra domains below make the new
    // list big enough that its save must hit the limit.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    XELRelyingPartyList big = BankList();
    for (int i = 0; i < 500; ++i) {
      std::string d = "site" + std::to_string(i) + ".test";
      big.RelyingParties[d].Domain = d;
    }
    // _exit skips the test framework's exit handlers in the child. The status is inverted, so 0
    // means the save reported failure.
    _exit(SaveListFile(path, big) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(xel::test::ReadFile(path), before);
  // The failed save leaves no temporary file behind, and the old bytes are unchanged.
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"Xel.xwl"});
  XELRelyingPartyList list;
  EXPECT_TRUE(LoadListFile(path, &list));
  EXPECT_EQ(list, BankList());
}

}  // namespace
}  // namespace xel::relyingparty
