/*
 * Maps the Windows library calls onto the dynamic loader. A library name becomes a shared-object
 * path, and dlopen and dlclose run one at a time under one process-wide recursive lock.
 * LoadLibraryW tries the module's own directory, then each XEL_LIBRARY_PATH entry, then the bare
 * name, and stops at the first handle. String resources come from the library's exported lookup,
 * found through GetProcAddress. The UI language and user identifier are derived from environment
 * variables and the process's user ID.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"

namespace xel::platform {

namespace {

// One loader lock for the process, as Windows has: libraries are loaded and
// freed one at a time. The C library serialises dlopen and dlclose inside the
// dynamic loader already, but out of ThreadSanitizer's sight, which then
// reports the loader's own memory as raced between two tabs. Recursive,
// because a library's constructors and destructors may load or free others.
std::recursive_mutex& LoaderLock() {
  static auto* lock = new std::recursive_mutex;  // outlives every static destructor
  return *lock;
}

// RTLD_NOW resolves every symbol at load, so a library with a missing dependency fails here rather
// than at a later call; RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
// afterwards.
void* Open(const std::string& path) {
  std::lock_guard hold(LoaderLock());
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The suffix test ignores case, so "Tool.DLL" counts and "Tool.dl" does not.
bool IsDllName(std::string_view name) {
  if (name.size() <= 4) return false;  // a base name is needed before ".dll"
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".dll";
}

// Empty entries are dropped, so "a::b:" gives {"a", "b"}; a null or empty list gives none.
std::vector<std::string> SplitPath(const char* list) {
  std::vector<std::string> parts;
  if (list == nullptr) return parts;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty()) parts.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return parts;
}

}  // namespace

// Backslashes become slashes before the split, so "dir\X.dll" yields directory "dir/" and base
// "X.dll", which becomes "dir/libX.so"; a base such as "X.so" is returned unchanged.
std::string SharedObjectName(std::u16string_view fileName) {
  std::string path = Narrow(fileName);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (IsDllName(base)) base = "lib" + base.substr(0, base.size() - 4) + ".so";
  return dir + base;
}

// dladdr1 on this function's own address yields the link map of whichever object contains it, so
// the answer follows the shared object or executable this code was linked into.
std::string ModuleDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string path;
  if (dladdr1(reinterpret_cast<void*>(&ModuleDirectory), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program's link map carries no name.
    char buffer[4096];
    // readlink does not terminate the buffer, so its returned count sets the length; when it fails
    // the path stays empty and the result is "./".
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) path.assign(buffer, static_cast<size_t>(n));
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

HMODULE LoadLibraryW(const char16_t* fileName) {
  if (fileName == nullptr || fileName[0] == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = SharedObjectName(fileName);
  void* handle = nullptr;
  // A name with a slash, including one that began as a backslash, is opened only as given, and
  // dlopen does no search for it.
  if (name.find('/') != std::string::npos) {
    handle = Open(name);
  } else {
    handle = Open(ModuleDirectory() + name);
    if (handle == nullptr) {
      for (const std::string& dir : SplitPath(std::getenv("XEL_LIBRARY_PATH"))) {
        handle = Open(dir + "/" + name);
        if (handle != nullptr) break;
      }
    }
    if (handle == nullptr) handle = Open(name);
  }
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // dlclose runs the library's destructors, so it takes the same lock as dlopen.
  std::lock_guard hold(LoaderLock());
  if (dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* symbol = dlsym(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

bool LoadStringText(HMODULE module, unsigned id, std::u16string* text) {
  text->clear();
  // A module without the export and an identifier the lookup does not know both end as
  // ERROR_RESOURCE_NAME_NOT_FOUND with empty text.
  auto lookup = GetProcAddressAs<ResourceStringLookup>(module, kResourceStringExport);
  const char16_t* found = lookup != nullptr ? lookup(id) : nullptr;
  if (found == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  *text = found;
  return true;
}

int LoadStringW(HMODULE module, unsigned id, char16_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Cleared first so that any failure after this point leaves an empty string in the buffer.
  buffer[0] = u'\0';
  std::u16string text;
  if (!LoadStringText(module, id, &text)) return 0;
  // One unit is kept for the terminator. With size 5 and the text "Hello world", count is 4 and
  // the buffer holds "Hell".
  const size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), count * sizeof(char16_t));
  buffer[count] = u'\0';
  return static_cast<int>(count);
}

namespace {

struct LanguageEntry {
  const char* language;
  const char* region;  // null: any region without an entry of its own
  WORD id;
};

// The table is searched in order and the first match wins. Each language's region entries must
// therefore come before its null-region entry, or the catch-all would shadow them.
constexpr LanguageEntry kLanguages[] = {
    {"en", "GB", 0x0809},    {"en", "AU", 0x0C09},    {"en", "CA", 0x1009},
    {"en", nullptr, 0x0409}, {"de", "AT", 0x0C07},    {"de", "CH", 0x0807},
    {"de", nullptr, 0x0407}, {"fr", "CA", 0x0C0C},    {"fr", "BE", 0x080C},
    {"fr", "CH", 0x100C},    {"fr", nullptr, 0x040C}, {"es", "MX", 0x080A},
    {"es", nullptr, 0x0C0A}, {"it", nullptr, 0x0410}, {"nl", "BE", 0x0813},
    {"nl", nullptr, 0x0413}, {"pt", "PT", 0x0816},    {"pt", nullptr, 0x0416},
    {"ja", nullptr, 0x0411}, {"ko", nullptr, 0x0412}, {"zh", "TW", 0x0404},
    {"zh", "HK", 0x0C04},    {"zh", nullptr, 0x0804}, {"ru", nullptr, 0x0419},
    {"pl", nullptr, 0x0415}, {"sv", nullptr, 0x041D}, {"da", nullptr, 0x0406},
    {"fi", nullptr, 0x040B}, {"nb", nullptr, 0x0414}, {"no", nullptr, 0x0414},
    {"cs", nullptr, 0x0405}, {"hu", nullptr, 0x040E}, {"tr", nullptr, 0x041F},
    {"el", nullptr, 0x0408}, {"he", nullptr, 0x040D}, {"ar", nullptr, 0x0401},
};

constexpr WORD kDefaultLanguage = 0x0409;

}  // namespace

WORD GetUserDefaultUILanguage() {
  const char* value = nullptr;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(variable);
    if (v != nullptr && v[0] != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return kDefaultLanguage;
  // language[_REGION][.codeset][@modifier]
  std::string locale(value);
  // The codeset and modifier are cut first, so "en_GB.UTF-8" becomes "en_GB", which splits into
  // language "en" and region "GB"; both "_" and "-" separate.
  locale = locale.substr(0, locale.find_first_of(".@"));
  const size_t underscore = locale.find_first_of("_-");
  std::string language = locale.substr(0, underscore);
  std::string region = underscore == std::string::npos ? "" : locale.substr(underscore + 1);
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "C" and "POSIX" become the languages "c" and "posix", which match no entry and fall through to
  // the default.
  for (const LanguageEntry& entry : kLanguages) {
    if (language != entry.language) continue;
    if (entry.region == nullptr || region == entry.region) return entry.id;
  }
  return kDefaultLanguage;
}

std::u16string CurrentUserSid() {
  // For uid 1000 this gives "S-1-22-1-1000".
  return Widen("S-1-22-1-" + std::to_string(static_cast<unsigned long>(getuid())));
}

}  // namespace xel::platform
