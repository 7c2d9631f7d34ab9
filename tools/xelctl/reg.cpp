// xelctl reg: reads and writes registry values of the machine's and the
// user's hive, in the manner of reg.exe.
#include <cstdio>
#include <iostream>
#include <optional>

#include "command.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xelctl {

namespace {

using namespace xel::platform;

const char kRegHelp[] =
    "usage: xelctl reg get KEY VALUE\n"
    "       xelctl reg set KEY VALUE TYPE DATA\n"
    "       xelctl reg delete KEY VALUE\n"
    "       xelctl reg delete KEY --tree\n"
    "       xelctl reg list KEY [--recursive]\n"
    "\n"
    "Reads and writes registry values. KEY is ROOT\\sub\\key with ROOT one of\n"
    "HKLM (HKEY_LOCAL_MACHINE), HKCU (HKEY_CURRENT_USER) or HKCR\n"
    "(HKEY_CLASSES_ROOT); names compare case-insensitively. VALUE \"\" is the\n"
    "key's default value. Quote KEY in the shell: it holds backslashes.\n"
    "\n"
    "  get      prints the value's data: text for REG_SZ, 0x<hex> for REG_DWORD,\n"
    "           hex bytes for REG_BINARY.\n"
    "  set      creates the key if needed and writes the value. TYPE is REG_SZ\n"
    "           (DATA is text), REG_DWORD (decimal or 0x hex) or REG_BINARY\n"
    "           (hex digits, e.g. 00ff10; empty for no bytes).\n"
    "  delete   deletes one value, or with --tree the key and all beneath it.\n"
    "  list     prints the key's values (name, type, data) and its sub-keys.\n"
    "\n"
    "The machine hive is $XEL_MACHINE_ROOT/var/lib/xelaccess/registry.db\n"
    "(XEL_MACHINE_ROOT defaults to /), the user's hive\n"
    "${XDG_CONFIG_HOME:-~/.config}/xelaccess/registry.db.\n"
    "\n"
    "examples:\n"
    "  xelctl reg set 'HKLM\\SOFTWARE\\Korvane\\XEL Access Client' PolicyAutoFill REG_SZ 0\n"
    "  xelctl reg get 'HKCU\\SOFTWARE\\Korvane\\XEL Access Client' AutoFill\n"
    "  xelctl reg list 'HKLM\\SOFTWARE\\Korvane' --recursive\n";

// subKey is the UTF-16 form passed to the registry calls, and subKeyText the UTF-8 form for
// messages. ParseKey and ListKey fill both, so they always name the same key.
struct KeyPath {
  HKEY root = nullptr;
  std::string rootName;  // the long form, for output
  std::u16string subKey;
  std::string subKeyText;
};

// Changes only ASCII a to z, independent of locale, which suffices for root names and type names.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The root is the text before the first backslash, matched case-insensitively in short or long
// form. For example, "hkcu\Software\X\" gives HKEY_CURRENT_USER with sub-key "Software\X", with
// the trailing backslash removed.
bool ParseKey(const std::string& text, KeyPath* key, std::string* error) {
  std::size_t slash = text.find('\\');
  std::string root = Upper(text.substr(0, slash));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    key->root = HKEY_LOCAL_MACHINE;
    key->rootName = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    key->root = HKEY_CURRENT_USER;
    key->rootName = "HKEY_CURRENT_USER";
  } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
    key->root = HKEY_CLASSES_ROOT;
    key->rootName = "HKEY_CLASSES_ROOT";
  } else {
    *error = "unknown root key '" + text.substr(0, slash) + "' (use HKLM, HKCU or HKCR)";
    return false;
  }
  // With no backslash the sub-key is empty, and the key is the root itself.
  key->subKeyText = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  while (!key->subKeyText.empty() && key->subKeyText.back() == '\\') key->subKeyText.pop_back();
  if (!Utf8ToUtf16(key->subKeyText, &key->subKey)) {
    *error = "the key name is not UTF-8";
    return false;
  }
  return true;
}

// An empty sub-key prints the root alone, without a trailing backslash.
std::string FullName(const KeyPath& key) {
  return key.subKeyText.empty() ? key.rootName : key.rootName + "\\" + key.subKeyText;
}

// Only the listed codes get a sentence; any other is shown by its number.
std::string ErrorText(LSTATUS rc) {
  switch (static_cast<DWORD>(rc)) {
    case ERROR_FILE_NOT_FOUND:
      return "the key or value does not exist";
    case ERROR_ACCESS_DENIED:
      return "access denied (the hive cannot be written)";
    case ERROR_KEY_DELETED:
      return "the key was deleted";
    case ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case ERROR_BADDB:
      return "the hive's database is damaged";
    default:
      return "error " + std::to_string(rc);
  }
}

// Any type without a case prints as REG_UNKNOWN, while DataText still shows its bytes in hex.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN";
  }
}

// Writes two uppercase digits per byte with no separators: bytes 0A FF give "0AFF", and no bytes
// give an empty string.
std::string Hex(const std::vector<BYTE>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (BYTE b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string DataText(const RegValue& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // REG_EXPAND_SZ is shown as stored, with no variables expanded.
      return Narrow(BytesLEToUtf16(v.data.data(), v.data.size()));
    case REG_MULTI_SZ: {
      // Strings separated by zero units, shown with "\0" between them as reg.exe does.
      std::u16string all;
      // Each pair of bytes is one little-endian UTF-16 unit, and a final odd byte is dropped.
      // Trailing zero units are the terminators and are removed, so the units a, 0, b, 0, 0 print
      // as a\0b.
      for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
        all.push_back(static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8));
      }
      while (!all.empty() && all.back() == u'\0') all.pop_back();
      std::string out;
      for (char16_t c : all) {
        if (c == u'\0') {
          out += "\\0";
        } else {
          out += Narrow(std::u16string(1, c));
        }
      }
      return out;
    }
    case REG_DWORD:
    case REG_QWORD:
      // Only 4- or 8-byte data is read as a number, least significant byte first. Bytes 10 00 00
      // 00 are folded from i = 3 down to 0 and give 0x10; other sizes fall back to hex.
      if (v.data.size() == 4 || v.data.size() == 8) {
        unsigned long long n = 0;
        for (std::size_t i = v.data.size(); i-- > 0;) n = n << 8 | v.data[i];
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", n);
        return buf;
      }
      return Hex(v.data);
    default:
      return Hex(v.data);
  }
}

bool ParseDword(const std::string& text, DWORD* value) {
  if (text.empty()) return false;
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    // Hex needs at least one digit after 0x. A bare "0x" is parsed as decimal, stops after the 0,
    // and fails the length check below.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // std::stoull itself accepts a leading sign, so signs are refused before it runs.
    if (text[0] == '-' || text[0] == '+') return false;
    n = std::stoull(text, &used, hex ? 16 : 10);
  } catch (const std::exception&) {
    return false;
  }
  // The whole text must be consumed and the value must fit in 32 bits, so "4294967296" and "12abc"
  // fail.
  if (used != text.size() || n > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(n);
  return true;
}

// Odd-length text fails at once. "00ff10" gives bytes 00 FF 10, and empty text succeeds with no
// bytes, as the help allows for REG_BINARY.
bool ParseHex(const std::string& text, std::vector<BYTE>* bytes) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<BYTE>(hi << 4 | lo));
  }
  return true;
}

// Prints its own error, so callers return 1 without another message.
bool ValueName(const std::string& text, std::u16string* name) {
  if (!Utf8ToUtf16(text, name)) {
    Fail("the value name is not UTF-8");
    return false;
  }
  return true;
}

// args starts at KEY, because RunReg has removed the sub-command.
int Get(const Args& args) {
  if (args.size() != 2) return Usage("reg", "get takes KEY VALUE");
  KeyPath key;
  std::string error;
  if (!ParseKey(args[0], &key, &error)) return Usage("reg", error);
  std::u16string name;
  if (!ValueName(args[1], &name)) return 1;
  RegValue value;
  LSTATUS rc = RegGetValue(key.root, key.subKey, name, &value);
  if (rc != ERROR_SUCCESS) return Fail(FullName(key) + " " + args[1] + ": " + ErrorText(rc));
  std::cout << DataText(value) << "\n";
  return 0;
}

int Set(const Args& args) {
  if (args.size() != 4) return Usage("reg", "set takes KEY VALUE TYPE DATA");
  KeyPath key;
  std::string error;
  if (!ParseKey(args[0], &key, &error)) return Usage("reg", error);
  std::u16string name;
  if (!ValueName(args[1], &name)) return 1;
  // TYPE is upper-cased, so "reg_dword" is accepted; the error message still quotes it as typed.
  const std::string type = Upper(args[2]);
  const std::string& data = args[3];
  LSTATUS rc;
  if (type == "REG_SZ") {
    std::u16string text;
    if (!Utf8ToUtf16(data, &text)) return Fail("DATA is not UTF-8");
    rc = RegSetString(key.root, key.subKey, name, text);
  } else if (type == "REG_DWORD") {
    DWORD number = 0;
    if (!ParseDword(data, &number)) {
      return Usage("reg", "REG_DWORD data must be a number from 0 to 4294967295 (or 0x hex)");
    }
    rc = RegSetDword(key.root, key.subKey, name, number);
  } else if (type == "REG_BINARY") {
    std::vector<BYTE> bytes;
    if (!ParseHex(data, &bytes)) return Usage("reg", "REG_BINARY data must be pairs of hex digits");
    rc = RegSetBinary(key.root, key.subKey, name, bytes);
  } else {
    return Usage("reg", "unsupported type '" + args[2] + "' (REG_SZ, REG_DWORD or REG_BINARY)");
  }
  if (rc != ERROR_SUCCESS) return Fail(FullName(key) + " " + args[1] + ": " + ErrorText(rc));
  return 0;
}

int Delete(const Args& args) {
  if (args.size() != 2) return Usage("reg", "delete takes KEY VALUE or KEY --tree");
  KeyPath key;
  std::string error;
  if (!ParseKey(args[0], &key, &error)) return Usage("reg", error);
  if (args[1] == "--tree") {
    // A KEY that is only a root, such as "HKLM", is refused, so a whole hive is never cleared.
    if (key.subKeyText.empty()) return Usage("reg", "refusing to delete a whole hive");
    // RegDeleteTreeW on the parent removes the named key itself as well.
    LSTATUS rc = RegDeleteTreeW(key.root, key.subKey);
    if (rc != ERROR_SUCCESS) return Fail(FullName(key) + ": " + ErrorText(rc));
    return 0;
  }
  std::u16string name;
  if (!ValueName(args[1], &name)) return 1;
  HKEY k = nullptr;
  // A failed open and a failed delete are reported through the same rc, so a missing key and a
  // missing value both read as not existing.
  LSTATUS rc = RegOpenKeyExW(key.root, key.subKey, 0, KEY_ALL_ACCESS, &k);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteValueW(k, name.c_str());
    // The key is closed only after a successful open, whether or not the delete worked.
    RegCloseKey(k);
  }
  if (rc != ERROR_SUCCESS) return Fail(FullName(key) + " " + args[1] + ": " + ErrorText(rc));
  return 0;
}

// Prints the key's header, its values and then its sub-keys. In recursive mode it descends
// depth-first into each sub-key instead of only naming it. first suppresses the blank line before
// the very first header.
LSTATUS ListKey(const KeyPath& key, bool recursive, bool first) {
  std::vector<RegValue> values;
  LSTATUS rc = RegListValues(key.root, key.subKey, &values);
  // Values and sub-keys are both fetched before anything is printed, so a key that cannot be read
  // leaves no header. With recursion, an error in any sub-key stops the listing and returns its
  // code.
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> subKeys;
  rc = RegListSubKeys(key.root, key.subKey, &subKeys);
  if (rc != ERROR_SUCCESS) return rc;
  if (!first) std::cout << "\n";
  std::cout << FullName(key) << "\n";
  for (const RegValue& v : values) {
    // An empty value name is the key's default value, shown as (Default).
    std::string name = v.name.empty() ? "(Default)" : Narrow(v.name);
    std::cout << "    " << name << "    " << TypeName(v.type) << "    " << DataText(v) << "\n";
  }
  for (const std::u16string& sub : subKeys) {
    KeyPath child = key;
    // The child path is extended in both forms. Under a bare root it is the sub-key name alone, so
    // no leading backslash appears.
    child.subKeyText = key.subKeyText.empty() ? Narrow(sub) : key.subKeyText + "\\" + Narrow(sub);
    child.subKey = key.subKey.empty() ? sub : key.subKey + u"\\" + sub;
    if (recursive) {
      rc = ListKey(child, true, false);
      if (rc != ERROR_SUCCESS) return rc;
    } else {
      // The address of the first element marks the first pass, so a single blank line separates
      // the values from the sub-key names.
      if (&sub == &subKeys.front()) std::cout << "\n";
      std::cout << FullName(child) << "\n";
    }
  }
  return ERROR_SUCCESS;
}

// --recursive or -r may come before or after KEY.
int List(const Args& args) {
  bool recursive = false;
  std::optional<std::string> keyText;
  for (const std::string& a : args) {
    if (a == "--recursive" || a == "-r") {
      recursive = true;
    } else if (!keyText) {
      keyText = a;
    } else {
      return Usage("reg", "list takes one KEY");
    }
  }
  if (!keyText) return Usage("reg", "list needs a KEY");
  KeyPath key;
  std::string error;
  if (!ParseKey(*keyText, &key, &error)) return Usage("reg", error);
  LSTATUS rc = ListKey(key, recursive, true);
  if (rc != ERROR_SUCCESS) return Fail(FullName(key) + ": " + ErrorText(rc));
  return 0;
}

int RunReg(const Args& args) {
  if (args.empty()) return Usage("reg", "missing sub-command (get, set, delete or list)");
  // The sub-command is removed so that each handler sees KEY at index 0.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "get") return Get(rest);
  if (args[0] == "set") return Set(rest);
  if (args[0] == "delete") return Delete(rest);
  if (args[0] == "list") return List(rest);
  return Usage("reg", "unknown sub-command '" + args[0] + "'");
}

// Registers "reg" in the command table at program start.
const XelctlCommand kReg{"reg", "Read and write registry values (HKLM, HKCU, HKCR)", kRegHelp,
                         RunReg};

}  // namespace

}  // namespace xelctl
