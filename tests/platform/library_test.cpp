// Library loading by Windows name, symbols, string tables and the user's
// interface language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/library.h"
#include "platform/text.h"

namespace xel::platform {
namespace {

// The English string table is built beside the test programs' tree.
std::string ResourceDirectory() { return ModuleDirectory() + "../../resources"; }

// Sets or unsets one environment variable for a scope and puts back the previous state when the
// scope ends, so the cases below cannot leak locale or search-path settings into each other.
class ScopedEnv {
 public:
  // The old value is copied before it is overwritten, because getenv's pointer is not valid after
  // setenv; a null value means unset for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value if there was one, and otherwise unsets the variable, so a variable
  // that started out absent ends up absent again.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Mapping rules: backslashes become slashes, "lib" goes before the file name, and a ".dll" suffix
// in any case becomes ".so".
TEST(Library, WindowsNamesMapToSharedObjects) {
  struct Case {
    const char16_t* name;
    const char* file;
  } cases[] = {
      {u"Iha64.dll", "libIha64.so"},
      {u"otpIha64.DLL", "libotpIha64.so"},
      {u"C:\\dir\\sub\\x.dll", "C:/dir/sub/libx.so"},
      {u"/opt/xel\\nqsofttokenresource0409.dll", "/opt/xel/libnqsofttokenresource0409.so"},
      {u"libm.so.6", "libm.so.6"},
      {u".dll", ".dll"},
  };
  // Names without a ".dll" suffix, such as an existing .so.6 name, pass through unchanged, and so
  // does a bare ".dll", which has no stem to map.
  for (const Case& c : cases) EXPECT_EQ(SharedObjectName(c.name), c.file);
}

TEST(Library, LoadsFromAPathAndLooksUpStrings) {
  // The path mixes a Unix directory with a Windows separator before the DLL name, so loading by
  // path goes through the same name mapping.
  const std::u16string path = Widen(ResourceDirectory() + "\\nqsofttokenresource0409.dll");
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << "build the resource library first";
  std::u16string text;
  // String 455 must be present with its English text, which the provider's status messages later
  // depend on.
  EXPECT_TRUE(LoadStringText(module, 455, &text));
  EXPECT_EQ(text, u"The operation succeeded.");
  // A missing id fails with ERROR_RESOURCE_NAME_NOT_FOUND and clears the output rather than
  // leaving the earlier text in it.
  EXPECT_FALSE(LoadStringText(module, 9999, &text));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_TRUE(text.empty());

  char16_t buffer[8];
  // With room for 8 units, LoadStringW copies 7 characters plus the terminator and returns 7, as
  // Windows does.
  EXPECT_EQ(LoadStringW(module, 455, buffer, 8), 7);  // cut to fit
  EXPECT_EQ(std::u16string(buffer), u"The ope");
  // A missing string returns 0 and still writes an empty string into the buffer.
  EXPECT_EQ(LoadStringW(module, 9999, buffer, 8), 0);
  EXPECT_EQ(buffer[0], u'\0');
  // A zero-length buffer returns 0 without writing anything.
  EXPECT_EQ(LoadStringW(module, 455, buffer, 0), 0);

  // Symbol lookup on the loaded module: a known export resolves, and an unknown one sets
  // ERROR_PROC_NOT_FOUND.
  EXPECT_NE(GetProcAddress(module, "XelResourceString"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "NoSuchSymbol"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(Library, MissingLibrariesAndHandles) {
  // A bare name that no search directory holds gives ERROR_MOD_NOT_FOUND; an empty name is a
  // parameter error instead.
  EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u"/nonexistent/x.dll"), nullptr);
  EXPECT_EQ(LoadLibraryW(u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Null names and null handles are refused with null or FALSE results rather than crashing; a
  // null handle reports ERROR_INVALID_HANDLE.
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FreeLibrary(nullptr), FALSE);
  std::u16string text;
  EXPECT_FALSE(LoadStringText(nullptr, 455, &text));
}

TEST(Library, BareNamesSearchTheLibraryPathAndTheSystem) {
  {
    // With the search path unset, a bare resource name is not found, so it is only the variable
    // below that makes it loadable.
    ScopedEnv path("XEL_LIBRARY_PATH", nullptr);
    EXPECT_EQ(LoadLibraryW(u"nqsofttokenresource0409.dll"), nullptr);
  }
  // The variable is colon-separated like PATH; the first, nonexistent entry is passed over and the
  // resource directory is used.
  ScopedEnv path("XEL_LIBRARY_PATH", ("/nonexistent:" + ResourceDirectory()).c_str());
  HMODULE module = LoadLibraryW(u"nqsofttokenresource0409.dll");
  ASSERT_NE(module, nullptr);
  FreeLibrary(module);
  // The system's own libraries are found by their file names.
  HMODULE math = LoadLibraryW(u"libm.so.6");
  ASSERT_NE(math, nullptr);
  EXPECT_NE(GetProcAddress(math, "cos"), nullptr);
  FreeLibrary(math);
}

TEST(Library, ModuleDirectoryIsTheTestProgramsFolder) {
  // The directory of the running test binary, ending in '/', so callers can add a file name
  // directly, as ResourceDirectory does.
  const std::string dir = ModuleDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(dir + "platform_tests"));
}

// Precedence is LC_ALL, then LC_MESSAGES, then LANG, with an empty value counting as unset.
// Codeset and @modifier are ignored, and C, POSIX or an unknown locale falls back to 0x0409.
TEST(Library, UserInterfaceLanguage) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    WORD id;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0x0409},
      {nullptr, nullptr, "C", 0x0409},
      {nullptr, nullptr, "POSIX", 0x0409},
      {nullptr, nullptr, "C.UTF-8", 0x0409},
      {nullptr, nullptr, "en_US.UTF-8", 0x0409},
      {nullptr, nullptr, "en_GB.UTF-8", 0x0809},
      {nullptr, nullptr, "de_DE.UTF-8", 0x0407},
      {nullptr, nullptr, "de", 0x0407},
      {nullptr, nullptr, "de_AT@euro", 0x0C07},
      {nullptr, nullptr, "fr_FR", 0x040C},
      {nullptr, nullptr, "ja_JP.eucJP", 0x0411},
      {nullptr, nullptr, "xx_YY", 0x0409},
      {nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", 0x0407},
      {"ja_JP", "de_DE.UTF-8", "fr_FR.UTF-8", 0x0411},
      {"", "", "de_CH", 0x0807},
  };
  // All three variables are set or cleared for every case, so the previous case's values never
  // decide the result.
  for (const Case& c : cases) {
    ScopedEnv all("LC_ALL", c.lcAll);
    ScopedEnv messages("LC_MESSAGES", c.lcMessages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(GetUserDefaultUILanguage(), c.id) << (c.lang ? c.lang : "(unset)");
  }
}

// The SID must start with the "S-1-22-1-" prefix and come out the same on every call.
TEST(Library, CurrentUserSidIsStable) {
  const std::u16string sid = CurrentUserSid();
  EXPECT_EQ(sid.rfind(u"S-1-22-1-", 0), 0u);
  EXPECT_EQ(CurrentUserSid(), sid);
}

}  // namespace
}  // namespace xel::platform
