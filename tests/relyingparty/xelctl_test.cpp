// The xelctl commands of this folder, run as an admin would run them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "hermetic.h"
#include "relyingparty/list_file.h"
#include "relyingparty/list_format.h"

namespace {

using Result = xel::test::ProgramResult;

// Runs xelctl; its standard error is kept for Err().
Result Xelctl(const std::string& arguments) {
  // Standard error is stored in a file under the test root, so Err() can read the last run's
  // errors after the Result is gone; each run overwrites it.
  Result r = xel::test::RunProgram(XELCTL_PROGRAM, arguments);
  xel::test::WriteFile(xel::test::TestRoot() / "err.txt", r.err);
  return r;
}

std::string Err() { return xel::test::ReadFile(xel::test::TestRoot() / "err.txt"); }

// The arguments are read by a shell (the "<" redirection further down relies on this), so paths
// are single-quoted to keep spaces and other shell characters intact.
std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

const std::string kExamples = XEL_EXAMPLES_DIR;

class XelctlCommands : public ::testing::Test {
 protected:
  // A missing binary fails every test here with a build hint, instead of producing a string of
  // confusing status mismatches.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM))
        << XELCTL_PROGRAM << " is not built; build the xelctl target";
  }
};

TEST_F(XelctlCommands, ListEncodeDecodeRoundTripsTheSamples) {
  // Each sample is encoded to a file, decoded to JSON, and that JSON is encoded again to standard
  // output. Equal bytes show that decode keeps everything the encoder writes.
  for (const char* name : {"relying-parties.json", "id-relying-parties.json"}) {
    auto bin = xel::test::TestRoot() / "a.xwl";
    auto json = xel::test::TestRoot() / "a.json";
    ASSERT_EQ(Xelctl("list encode " + Quoted(kExamples + "/" + name) + " -o " + Quoted(bin)).status,
              0)
        << Err();
    Result decoded = Xelctl("list decode " + Quoted(bin));
    ASSERT_EQ(decoded.status, 0) << Err();
    xel::test::WriteFile(json, decoded.out);
    // Encoding the decoded JSON gives the same bytes (stdout this time).
    Result again = Xelctl("list encode " + Quoted(json));
    ASSERT_EQ(again.status, 0) << Err();
    EXPECT_EQ(again.out, xel::test::ReadFile(bin)) << name;
    // Err() holds only the last run's errors, so this checks the final encode of each sample.
    EXPECT_EQ(Err(), "");
  }
}

TEST_F(XelctlCommands, ListDecodeNamesEveryField) {
  auto bin = xel::test::TestRoot() / "a.xwl";
  ASSERT_EQ(
      Xelctl("list encode " + Quoted(kExamples + "/relying-parties.json") + " -o " + Quoted(bin))
          .status,
      0);
  std::string out = Xelctl("list decode " + Quoted(bin)).out;
  // Each name is searched as a quoted key followed by a colon, so a value that merely contains the
  // word does not count.
  for (const char* field : {"Version",
                            "LastUpdateTime",
                            "RelyingParties",
                            "IdRelyingParties",
                            "Registered",
                            "NeverOffer",
                            "Domain",
                            "Organization",
                            "LoginPageInfo",
                            "AuxFlag",
                            "AutoFillCode",
                            "OTPInput",
                            "OTPForm",
                            "PasswordForm",
                            "PasswordInput",
                            "Submit",
                            "LoginPageURLs",
                            "CodePageURLs",
                            "XELCredentialRegistrationPage",
                            "AutoFillRegistration",
                            "NumberOfOTPRequired",
                            "RegistrationURL",
                            "Form",
                            "CredentialIDFormInput",
                            "SecondOTPInput",
                            "Name",
                            "ID"}) {
    EXPECT_NE(out.find(std::string("\"") + field + "\":"), std::string::npos) << field;
  }
  // The space after the colon shows the decoded JSON is pretty-printed; the sample sets Registered
  // on at least one record.
  EXPECT_NE(out.find("\"Registered\": true"), std::string::npos);
}

TEST_F(XelctlCommands, ListErrorsAndMalformedFiles) {
  auto dir = xel::test::TestRoot();
  // The cases are: cut-off JSON, a misspelled key, a number where a boolean belongs, 2^32 (one
  // past the 32-bit range) as a count, and a top-level array. Each must exit nonzero, name the
  // cause on stderr and print nothing to stdout.
  struct Case {
    std::string json;
    std::string error;
  } bad[] = {
      {"{\"RelyingParties\": [", "invalid JSON"},
      {"{\"RelyingParties\": [{\"Domian\": \"x\"}]}", "unknown field \"Domian\""},
      {"{\"RelyingParties\": [{\"Domain\": \"x\", \"Registered\": 1}]}", "Registered"},
      {"{\"RelyingParties\": [{\"Domain\": \"x\", \"XELCredentialRegistrationPage\": "
       "{\"NumberOfOTPRequired\": 4294967296}}]}",
       "NumberOfOTPRequired"},
      {"[]", "expected an object"},
  };
  for (const Case& c : bad) {
    xel::test::WriteFile(dir / "bad.json", c.json);
    Result r = Xelctl("list encode " + Quoted(dir / "bad.json"));
    EXPECT_NE(r.status, 0) << c.json;
    EXPECT_NE(Err().find(c.error), std::string::npos) << c.json << " -> " << Err();
    EXPECT_EQ(r.out, "") << c.json;
  }
  // A malformed list file decodes to the list it loads as, with a warning.
  xel::test::WriteFile(dir / "junk.xwl", "\x05\0\0\0hello");
  Result r = Xelctl("list decode " + Quoted(dir / "junk.xwl"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"RelyingParties\": []"), std::string::npos);
  EXPECT_NE(Err().find("warning"), std::string::npos);
  EXPECT_NE(Xelctl("list decode " + Quoted(dir / "missing.xwl")).status, 0);
}

// Only regular files and standard input are read, each within a limit.
TEST_F(XelctlCommands, ListInputsAreBoundedRegularFiles) {
  auto dir = xel::test::TestRoot();
  // A FIFO could block a reader that opened it without checking, so decode, encode, unseal and
  // classify must each refuse it as not a regular file.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A plain list one byte over the limit (sparse, so it costs no disk).
  xel::test::WriteFile(dir / "big.xwl", xel::relyingparty::WriteRelyingPartyList({}));
  // resize_file extends the file with a hole. big.xwl ends one byte past kMaxListFileBytes, and
  // huge.xwl ends 65 bytes past it.
  std::filesystem::resize_file(dir / "big.xwl", xel::relyingparty::kMaxListFileBytes + 1);
  xel::test::WriteFile(dir / "huge.xwl", "");
  std::filesystem::resize_file(dir / "huge.xwl", xel::relyingparty::kMaxListFileBytes + 65);
  // big.xwl is still read, with status 0 and a message that it loads as the empty list. huge.xwl,
  // whether named or fed on standard input, is refused with status 1 and the bound stated in the
  // message.
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  } cases[] = {
      {"list decode " + Quoted(dir / "fifo"), 1, "not a regular file"},
      {"list encode " + Quoted(dir / "fifo"), 1, "not a regular file"},
      {"list unseal " + Quoted(dir / "fifo"), 1, "not a regular file"},
      {"classify --list " + Quoted(dir / "fifo") + " https://a.test/", 1, "not a regular file"},
      {"list decode " + Quoted(dir / "big.xwl"), 0, "the add-on loads it as the empty list"},
      {"list decode " + Quoted(dir / "huge.xwl"), 1, "larger than 4194368 bytes"},
      {"list decode - < " + Quoted(dir / "huge.xwl"), 1, "standard input: more than 4194368 bytes"},
  };
  // The cases must report the expected status and carry their message on stderr; either failing is
  // reported separately.
  for (const Case& c : cases) {
    Result r = Xelctl(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << ": " << Err();
    EXPECT_NE(Err().find(c.message), std::string::npos) << c.arguments << ": " << Err();
  }
}

TEST_F(XelctlCommands, ClassifyCarriesTheLastUrlFromOnePageToTheNext) {
  auto dir = xel::test::TestRoot();
  // Both samples are encoded to the plain list files that classify reads through --list and
  // --id-list.
  ASSERT_EQ(Xelctl("list encode " + Quoted(kExamples + "/relying-parties.json") + " -o " +
                   Quoted(dir / "Xel.xwl"))
                .status,
            0);
  ASSERT_EQ(Xelctl("list encode " + Quoted(kExamples + "/id-relying-parties.json") + " -o " +
                   Quoted(dir / "Xid.xwl"))
                .status,
            0);
  // The two empty arguments are printed with an empty url but with the bank's result. The second
  // one follows nowhere.test and still gives the bank, so a page that matches nothing does not
  // replace the URL that is carried forward.
  Result r = Xelctl("classify --list " + Quoted(dir / "Xel.xwl") + " --id-list " +
                    Quoted(dir / "Xid.xwl") +
                    " https://www.example-bank.test/de/verify '' https://nowhere.test/ ''"
                    " https://www.example-shop.test/checkout");
  ASSERT_EQ(r.status, 0) << Err();
  // The bank's result after the url field. The registration URL carries the page's "de" path
  // segment, and the bank is an ID relying party although this page is not an ID page.
  const std::string bankDe =
      "\"relyingParty\":true,\"domain\":\"example-bank.test\",\"codePage\":false,"
      "\"loginPage\":false,\"registrationUrl\":\"https://www.example-bank.test/de/security/xel/"
      "register\",\"registrationPage\":false,\"idRelyingParty\":true,\"idPage\":false}\n";
  // The shared start of a result for a page that is no relying party: domain and registrationUrl
  // are null. The ID fields are appended per case because nowhere.test and the shop differ in
  // them.
  const std::string none =
      "\"relyingParty\":false,\"domain\":null,\"codePage\":false,\"loginPage\":false,"
      "\"registrationUrl\":null,\"registrationPage\":false,";
  // Each result is one compact JSON line with its keys in a fixed order, so the whole output can
  // be compared as one string.
  EXPECT_EQ(r.out, "{\"url\":\"https://www.example-bank.test/de/verify\"," + bankDe +
                       "{\"url\":\"\"," + bankDe + "{\"url\":\"https://nowhere.test/\"," + none +
                       "\"idRelyingParty\":false,\"idPage\":false}\n"
                       "{\"url\":\"\"," +
                       bankDe + "{\"url\":\"https://www.example-shop.test/checkout\"," + none +
                       "\"idRelyingParty\":true,\"idPage\":true}\n");
  EXPECT_EQ(Err(), "");
  // --id-list alone is a usage error, and so is a missing URL.
  EXPECT_EQ(Xelctl("classify --id-list x.xwl https://x.test/").status, 2);
  EXPECT_EQ(Xelctl("classify").status, 2);
}

TEST_F(XelctlCommands, RegSetGetListDelete) {
  const std::string key = "'HKLM\\SOFTWARE\\Korvane\\XEL Access Client'";
  EXPECT_EQ(Xelctl("reg set " + key + " PolicyAutoFill REG_SZ 0").status, 0) << Err();
  // The key path is matched ignoring case, and so is the value name in the get below. A DWORD is
  // printed as lowercase hex and binary data as uppercase hex pairs.
  EXPECT_EQ(Xelctl("reg set 'hkey_local_machine\\software\\korvane\\xel access client' Count "
                   "REG_DWORD 0x2A")
                .status,
            0);
  EXPECT_EQ(Xelctl("reg set " + key + " Blob REG_BINARY 00ff10").status, 0);
  EXPECT_EQ(Xelctl("reg get " + key + " policyautofill").out, "0\n");
  EXPECT_EQ(Xelctl("reg get " + key + " Count").out, "0x2a\n");
  EXPECT_EQ(Xelctl("reg get " + key + " Blob").out, "00FF10\n");
  // The recursive list prints each key and then its values indented, in the order they were set. A
  // key with no values is followed by an empty line.
  Result list = Xelctl("reg list 'HKLM\\SOFTWARE\\Korvane' --recursive");
  EXPECT_EQ(list.out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\\XEL Access Client\n"
            "    PolicyAutoFill    REG_SZ    0\n"
            "    Count    REG_DWORD    0x2a\n"
            "    Blob    REG_BINARY    00FF10\n");
  // The user's hive is separate.
  EXPECT_EQ(Xelctl("reg get 'HKCU\\SOFTWARE\\Korvane\\XEL Access Client' PolicyAutoFill").status,
            1);
  // Deleting one value leaves the others; the tree delete then removes the key and everything
  // under it.
  EXPECT_EQ(Xelctl("reg delete " + key + " Count").status, 0);
  EXPECT_EQ(Xelctl("reg get " + key + " Count").status, 1);
  EXPECT_EQ(Xelctl("reg delete 'HKLM\\SOFTWARE\\Korvane' --tree").status, 0);
  EXPECT_EQ(Xelctl("reg get " + key + " PolicyAutoFill").status, 1);
  // Usage errors.
  for (const char* args :
       {"reg set 'HKXX\\a' v REG_SZ 1", "reg set 'HKLM\\a' v REG_DWORD -1",
        "reg set 'HKLM\\a' v REG_DWORD 4294967296", "reg set 'HKLM\\a' v REG_BINARY abc",
        "reg set 'HKLM\\a' v REG_QWORD 1", "reg delete HKLM --tree", "reg frobnicate"}) {
    EXPECT_EQ(Xelctl(args).status, 2) << args;
  }
}

// A JSON list holding both kinds of record: refused with the way out unless
// both files are named, and then each file holds its kind, byte for byte as
// if each kind had been sealed from a JSON of its own.
TEST_F(XelctlCommands, ListWithBothKindsGoesToTwoFilesOrIsRefused) {
  auto dir = xel::test::TestRoot();
  // ordered_json keeps the sample's key order, and IdRelyingParties is taken from the other
  // sample, so the combined file holds both kinds of record.
  auto both =
      nlohmann::ordered_json::parse(xel::test::ReadFile(kExamples + "/relying-parties.json"));
  both["IdRelyingParties"] = nlohmann::ordered_json::parse(
      xel::test::ReadFile(kExamples + "/id-relying-parties.json"))["IdRelyingParties"];
  xel::test::WriteFile(dir / "both.json", both.dump(2));
  const std::string json = Quoted(dir / "both.json");
  auto xel = dir / "out" / "Xel.xwl";
  auto xid = dir / "out" / "Xid.xwl";

  struct Case {
    std::string arguments;
    std::string message;
  } refused[] = {
      {"list seal " + json + " -o " + Quoted(xel),
       "holds 3 relying parties and 2 ID relying parties"},
      {"list encode " + json + " -o " + Quoted(xel), "-o Xel.xwl --id-output Xid.xwl"},
      {"list seal " + json, "nothing was written"},
      {"list seal " + json + " --id-output " + Quoted(xid), "--id-output needs -o"},
      {"list seal " + json + " -o " + Quoted(xel) + " --id-output", "needs a file name"},
      {"list seal " + json + " -o " + Quoted(xel) + " --id-output ''", "needs a file name"},
      {"list seal " + json + " -o " + Quoted(xel) + " --id-output " +
           Quoted(dir / "out" / "." / "Xel.xwl"),
       "name the same file"},
      {"list seal " + json + " -o " + Quoted(xid) + " --id-output " + Quoted(xel),
       "-o takes the relying parties (Xel.xwl)"},
  };
  // Every refusal exits 2, prints nothing to stdout and creates no "out" folder, so all checks run
  // before anything is made on disk. This includes the same-file check, which must see through the
  // "." path component.
  for (const Case& c : refused) {
    Result r = Xelctl(c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_NE(Err().find(c.message), std::string::npos) << c.arguments << ": " << Err();
    EXPECT_EQ(r.out, "") << c.arguments;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.arguments;
  }

  // Both files are made before either is written; only a failing write can
  // leave the first written, and then the message says so.
  xel::test::WriteFile(dir / "blocker", "a file, not a folder");
  // The blocker is a plain file, so the folder for Xid.xwl cannot be created. Status 1 (not 2) and
  // a message saying Xel.xwl was written tell the admin that half the job is done.
  Result half = Xelctl("list seal " + json + " -o " + Quoted(xel) + " --id-output " +
                       Quoted(dir / "blocker" / "Xid.xwl"));
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(Err().find("cannot create the folder"), std::string::npos) << Err();
  EXPECT_NE(Err().find(xel.string() + " was written"), std::string::npos) << Err();
  // The half-written output is removed so that the next steps start from an empty folder.
  std::filesystem::remove_all(dir / "out");

  // Plain: the same bytes as encoding each example on its own.
  Result encoded =
      Xelctl("list encode " + json + " -o " + Quoted(xel) + " --id-output " + Quoted(xid));
  ASSERT_EQ(encoded.status, 0) << Err();
  EXPECT_EQ(Err(), "");
  // Each output file must equal, byte for byte, the encoding of its own sample alone.
  for (auto [file, example] :
       {std::pair{xel, "relying-parties.json"}, std::pair{xid, "id-relying-parties.json"}}) {
    Result alone = Xelctl("list encode " + Quoted(kExamples + "/" + example));
    ASSERT_EQ(alone.status, 0) << Err();
    EXPECT_EQ(xel::test::ReadFile(file), alone.out) << example;
  }

  // Sealed into the user's folder, both lists are the add-on's.
  auto folder = xel::test::HomeDir() / ".local/share/xelaccess/LocalLow/Kestrix";
  ASSERT_EQ(Xelctl("list seal " + json + " -o " + Quoted(folder / "Xel.xwl") + " --id-output " +
                   Quoted(folder / "Xid.xwl"))
                .status,
            0)
      << Err();
  Result pages = Xelctl(
      "classify https://www.example-bank.test/en/login https://www.example-shop.test/checkout");
  ASSERT_EQ(pages.status, 0) << Err();
  EXPECT_EQ(Err(), "");
  // The bank login page must be a relying party, and the shop checkout must be an ID relying party
  // on an ID page.
  EXPECT_NE(pages.out.find("login\",\"relyingParty\":true"), std::string::npos) << pages.out;
  EXPECT_NE(pages.out.find("\"idRelyingParty\":true,\"idPage\":true"), std::string::npos)
      << pages.out;

  // A JSON of one kind with both files named: the other file is the empty
  // list, as the JSON says.
  Result ids = Xelctl("list encode " + Quoted(kExamples + "/id-relying-parties.json") + " -o " +
                      Quoted(xel) + " --id-output " + Quoted(xid));
  ASSERT_EQ(ids.status, 0) << Err();
  xel::relyingparty::XELRelyingPartyList empty;
  empty.Version = "2026.12.1";
  empty.LastUpdateTime = "2026-12-01T08:00:00Z";
  // The empty Xel.xwl carries the version and update time from the JSON, which must match the
  // values set on the list built here.
  EXPECT_EQ(xel::test::ReadFile(xel), xel::relyingparty::WriteRelyingPartyList(empty));

  // One kind into the other kind's file is written as before, with a warning.
  Result swapped =
      Xelctl("list seal " + Quoted(kExamples + "/id-relying-parties.json") + " -o " + Quoted(xel));
  // Writing the ID kind into Xel.xwl still succeeds with status 0; only a warning names the file
  // the add-on reads relying parties from.
  EXPECT_EQ(swapped.status, 0) << Err();
  EXPECT_NE(Err().find("warning: the add-on reads relying parties from Xel.xwl"), std::string::npos)
      << Err();
}

// An admin seals the sample list into the user's folder and the add-on's
// view of it (classify without --list) recognises the sites; a changed
// byte makes the list load empty.
TEST_F(XelctlCommands, SealedListsInTheUsersFolder) {
  auto folder = xel::test::HomeDir() / ".local/share/xelaccess/LocalLow/Kestrix";
  // Before any seal, list show already names the Xel.xwl path and reports it as not present.
  Result shown = Xelctl("list show");
  ASSERT_EQ(shown.status, 0) << Err();
  EXPECT_NE(shown.out.find((folder / "Xel.xwl").string()), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"Present\": false"), std::string::npos);

  // A new user has no list folder yet: sealing makes it, private.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(Xelctl("list seal " + Quoted(kExamples + "/relying-parties.json") + " -o " +
                   Quoted(folder / "Xel.xwl"))
                .status,
            0)
      << Err();
  // The folder that the seal creates grants all rights to the owner and none to group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_EQ(Xelctl("list seal " + Quoted(kExamples + "/id-relying-parties.json") + " -o " +
                   Quoted(folder / "Xid.xwl"))
                .status,
            0)
      << Err();
  // The sealed file carries no readable list text.
  EXPECT_EQ(xel::test::ReadFile(folder / "Xel.xwl").find("XELVersion"), std::string::npos);

  const std::string url = "https://www.example-bank.test/en/login";
  Result hit = Xelctl("classify " + Quoted(url));
  ASSERT_EQ(hit.status, 0) << Err();
  EXPECT_NE(hit.out.find("\"relyingParty\":true"), std::string::npos) << hit.out;

  // unseal and decode agree, and both match decode of the plain encoding.
  auto plain = xel::test::TestRoot() / "plain.xwl";
  ASSERT_EQ(
      Xelctl("list encode " + Quoted(kExamples + "/relying-parties.json") + " -o " + Quoted(plain))
          .status,
      0);
  // unseal, decode of the sealed file and decode of the plain encoding print the same JSON, so
  // decode accepts both sealed and plain files.
  Result unsealed = Xelctl("list unseal " + Quoted(folder / "Xel.xwl"));
  ASSERT_EQ(unsealed.status, 0) << Err();
  EXPECT_EQ(unsealed.out, Xelctl("list decode " + Quoted(folder / "Xel.xwl")).out);
  EXPECT_EQ(unsealed.out, Xelctl("list decode " + Quoted(plain)).out);

  std::string bytes = xel::test::ReadFile(folder / "Xel.xwl");
  // Flipping the lowest bit of the middle byte makes the list load empty. classify still exits 0
  // but finds no relying party and warns that the list is damaged, while unseal fails with status
  // 1.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  xel::test::WriteFile(folder / "Xel.xwl", bytes);
  Result tampered = Xelctl("classify " + Quoted(url));
  ASSERT_EQ(tampered.status, 0);
  EXPECT_NE(tampered.out.find("\"relyingParty\":false"), std::string::npos) << tampered.out;
  EXPECT_NE(Err().find("damaged"), std::string::npos) << Err();
  EXPECT_EQ(Xelctl("list unseal " + Quoted(folder / "Xel.xwl")).status, 1);
}

}  // namespace
