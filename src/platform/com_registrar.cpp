/*
 * Applies registration scripts of nested key blocks to the registry in two passes. Parser turns
 * the script into RootBlock trees of Node entries and substitutes %NAME% replacements as it reads.
 * Runner then walks each tree: when registering it creates keys and sets values, and when
 * unregistering it removes what the script describes. Registrar::Run parses the whole script
 * before touching the registry, and both passes report their first failure text through the
 * registrar's last error.
 */
#include "platform/com_registrar.h"

#include <optional>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace xel::platform {

namespace {

// Only ASCII letters are folded; this is the case rule for keywords, root names and replacement
// names.
std::u16string Upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

struct Token {
  std::u16string text;
  bool quoted = false;
};

enum class Flag { None, NoRemove, ForceRemove, Delete };

// One entry of a block: either a value (isValue) with a name and data, or a key with an optional
// default value (hasValue) and nested entries. type selects `text` for REG_SZ and `number` for
// REG_DWORD.
struct Node {
  bool isValue = false;  // a "val" line
  Flag flag = Flag::None;
  std::u16string name;
  bool hasValue = false;
  DWORD type = REG_SZ;
  std::u16string text;
  DWORD number = 0;
  std::vector<Node> children;
};

struct RootBlock {
  HKEY root = nullptr;
  std::u16string base;  // path under the root ("" or the classes key)
  std::u16string shownRoot;
  std::vector<Node> children;
};

class Parser {
 public:
  Parser(std::u16string_view script, const std::map<std::u16string, std::u16string>& replacements,
         bool perUser)
      : script_(script), replacements_(replacements), perUser_(perUser) {}

  // Reads root blocks until the script ends and returns true only at a clean end. Each block is a
  // root name followed by braces around its entries. A value placed straight under the root is
  // rejected after its block is parsed.
  bool Parse(std::vector<RootBlock>* roots, std::string* error) {
    for (;;) {
      std::optional<Token> token = Next();
      if (!ok_) break;
      if (!token) return true;
      RootBlock block;
      if (!RootOf(*token, &block)) break;
      if (!Expect(u"{") || !Entries(&block.children)) break;
      bool valueAtRoot = false;
      for (const Node& node : block.children) valueAtRoot = valueAtRoot || node.isValue;
      if (valueAtRoot) {
        Fail("a value directly under a root key");
        break;
      }
      roots->push_back(std::move(block));
    }
    *error = error_;
    return false;
  }

 private:
  bool Fail(const std::string& message) {
    // Only the first message is kept, with the offset where the failing token started, since later
    // failures follow from it.
    if (ok_) error_ = message + " (at offset " + std::to_string(tokenStart_) + ")";
    ok_ = false;
    return false;
  }

  // The next token, or none at the end of the script.
  std::optional<Token> Next() {
    // A token already taken by Peek is returned before reading on.
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    while (pos_ < script_.size() && IsSpace(script_[pos_])) ++pos_;
    tokenStart_ = pos_;
    if (pos_ >= script_.size()) return std::nullopt;
    Token token;
    // Quoted text runs to the next single quote, and a doubled quote stands for one, so 'it''s'
    // reads as it's. Quoting also keeps a word from being taken as a keyword.
    if (script_[pos_] == u'\'') {
      token.quoted = true;
      ++pos_;
      for (;;) {
        if (pos_ >= script_.size()) {
          Fail("a quoted text is not closed");
          return std::nullopt;
        }
        const char16_t c = script_[pos_++];
        if (c == u'\'') {
          if (pos_ < script_.size() && script_[pos_] == u'\'') {
            token.text += u'\'';
            ++pos_;
            continue;
          }
          break;
        }
        token.text += c;
      }
    } else {
      // An unquoted word ends only at white space, so braces and = must be separated by spaces to
      // count as tokens; a=b is a single word.
      while (pos_ < script_.size() && !IsSpace(script_[pos_])) {
        if (script_[pos_] == u'\'') {
          Fail("a quote inside a word");
          return std::nullopt;
        }
        token.text += script_[pos_++];
      }
    }
    return token;
  }

  std::optional<Token> Peek() {
    if (!peeked_) peeked_ = Next();
    return peeked_;
  }

  static bool Is(const Token& token, std::u16string_view word) {
    // Keywords match whatever their case, and never when the token is quoted.
    return !token.quoted && Upper(token.text) == Upper(word);
  }

  bool Expect(std::u16string_view word) {
    std::optional<Token> token = Next();
    if (!ok_) return false;
    if (!token || !Is(*token, word)) return Fail("expected '" + Narrow(word) + "'");
    return true;
  }

  bool Replace(const std::u16string& in, std::u16string* out) {
    out->clear();
    // With MODULE mapped, x%module%y becomes x, then the mapped text, then y. %% gives a single %,
    // and an unknown or unclosed name fails the parse.
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != u'%') {
        *out += in[i];
        continue;
      }
      const size_t end = in.find(u'%', i + 1);
      if (end == std::u16string::npos) return Fail("a replacement is not closed with '%'");
      const std::u16string name = in.substr(i + 1, end - i - 1);
      if (name.empty()) {
        *out += u'%';
      } else {
        const auto it = replacements_.find(Upper(name));
        if (it == replacements_.end()) return Fail("no replacement for %" + Narrow(name) + "%");
        *out += it->second;
      }
      // Continues after the closing %, so replaced text is never scanned again.
      i = end;
    }
    return true;
  }

  bool RootOf(const Token& token, RootBlock* block) {
    const std::u16string name = Upper(token.text);
    block->shownRoot = name;
    // HKCR is redirected: per-user scripts write under HKCU\Software\Classes, others under
    // HKLM\SOFTWARE\Classes. Messages show the real root.
    if (!token.quoted && (name == u"HKCR" || name == u"HKEY_CLASSES_ROOT")) {
      block->root = perUser_ ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      block->base = perUser_ ? u"Software\\Classes" : u"SOFTWARE\\Classes";
      block->shownRoot = perUser_ ? u"HKCU" : u"HKLM";
      return true;
    }
    if (!token.quoted && (name == u"HKLM" || name == u"HKEY_LOCAL_MACHINE")) {
      block->root = HKEY_LOCAL_MACHINE;
      block->shownRoot = u"HKLM";
      return true;
    }
    if (!token.quoted && (name == u"HKCU" || name == u"HKEY_CURRENT_USER")) {
      block->root = HKEY_CURRENT_USER;
      block->shownRoot = u"HKCU";
      return true;
    }
    return Fail("unknown root key '" + Narrow(token.text) + "'");
  }

  bool Name(const Token& token, std::u16string* name) {
    if (!token.quoted && (Is(token, u"{") || Is(token, u"}") || Is(token, u"="))) {
      return Fail("expected a name, found '" + Narrow(token.text) + "'");
    }
    if (!Replace(token.text, name)) return false;
    if (name->empty()) return Fail("a key name is empty");
    // A backslash is refused so that each node is exactly one key level below its parent path.
    if (name->find(u'\\') != std::u16string::npos) {
      return Fail("a key name holds a backslash: '" + Narrow(*name) + "'");
    }
    if (name->size() > kMaxKeyNameLength) return Fail("a key name is too long");
    return true;
  }

  bool Value(Node* node) {
    std::optional<Token> kind = Next();
    if (!ok_) return false;
    if (!kind || kind->quoted) return Fail("expected a value type (s or d)");
    std::optional<Token> data = Next();
    if (!ok_) return false;
    if (!data) return Fail("a value has no data");
    std::u16string text;
    if (!Replace(data->text, &text)) return false;
    node->hasValue = true;
    if (Is(*kind, u"s")) {
      node->type = REG_SZ;
      node->text = text;
      return true;
    }
    if (Is(*kind, u"d")) {
      node->type = REG_DWORD;
      const std::string digits = Narrow(text);
      if (digits.empty()) return Fail("a number is empty");
      std::size_t used = 0;
      unsigned long long value = 0;
      try {
        // Base 0 reads 0x10 as 16 and 010 as 8. A sign is refused below, because stoull would
        // accept -1. Text that is not fully consumed, or that exceeds 0xFFFFFFFF, also fails.
        value = std::stoull(digits, &used, 0);
      } catch (const std::exception&) {
        // Non-numeric or out-of-range text throws; setting used to 0 turns that into the same
        // failure as bad digits.
        used = 0;
      }
      if (used != digits.size() || digits[0] == '-' || digits[0] == '+' || value > 0xFFFFFFFFull) {
        return Fail("'" + digits + "' is not a 32-bit number");
      }
      node->number = static_cast<DWORD>(value);
      return true;
    }
    return Fail("unknown value type '" + Narrow(kind->text) + "' (use s or d)");
  }

  // Entries up to the closing brace of the block.
  bool Entries(std::vector<Node>* nodes) {
    for (;;) {
      std::optional<Token> token = Next();
      if (!ok_) return false;
      if (!token) return Fail("a block is not closed with '}'");
      if (Is(*token, u"}")) return true;
      Node node;
      if (Is(*token, u"val")) {
        node.isValue = true;
        std::optional<Token> name = Next();
        if (!ok_) return false;
        if (!name) return Fail("a value has no name");
        // Value names go through replacements but not the key-name checks, so a quoted '' names
        // the key's default value.
        if (!Replace(name->text, &node.name)) return false;
        if (!Expect(u"=") || !Value(&node)) return false;
        nodes->push_back(std::move(node));
        continue;
      }
      // A flag word must be unquoted and is followed by the key name; to name a key NoRemove or
      // Delete, quote it.
      if (Is(*token, u"NoRemove")) node.flag = Flag::NoRemove;
      if (Is(*token, u"ForceRemove")) node.flag = Flag::ForceRemove;
      if (Is(*token, u"Delete")) node.flag = Flag::Delete;
      if (node.flag != Flag::None) {
        token = Next();
        if (!ok_) return false;
        if (!token) return Fail("a key name is missing");
      }
      if (!Name(*token, &node.name)) return false;
      // After the name come, each optional and in this order, an = with type and data for the
      // default value, then a brace block of nested entries.
      std::optional<Token> after = Peek();
      if (!ok_) return false;
      if (after && Is(*after, u"=")) {
        Next();
        if (!Value(&node)) return false;
        after = Peek();
        if (!ok_) return false;
      }
      if (after && Is(*after, u"{")) {
        Next();
        if (!Entries(&node.children)) return false;
      }
      nodes->push_back(std::move(node));
    }
  }

  std::u16string_view script_;
  const std::map<std::u16string, std::u16string>& replacements_;
  bool perUser_;
  size_t pos_ = 0;
  size_t tokenStart_ = 0;
  std::optional<Token> peeked_;
  bool ok_ = true;
  std::string error_;
};

// An empty parent gives the bare name, as for HKLM and HKCU blocks whose base is empty.
std::u16string Join(const std::u16string& parent, const std::u16string& name) {
  return parent.empty() ? name : parent + u"\\" + name;
}

class Runner {
 public:
  Runner(HKEY root, std::u16string shownRoot, std::string* error)
      : root_(root), shownRoot_(std::move(shownRoot)), error_(error) {}

  HRESULT Register(const std::u16string& parent, const Node& node) {
    const std::u16string path = Join(parent, node.name);
    // Delete removes the key with its whole tree and registers nothing beneath it; a key already
    // absent is not an error.
    if (node.flag == Flag::Delete) {
      const LSTATUS status = RegDeleteTreeW(root_, path);
      return status == ERROR_FILE_NOT_FOUND ? S_OK : Check(status, "delete", path);
    }
    // ForceRemove clears the tree first, so the key is rebuilt with only what the script lists.
    if (node.flag == Flag::ForceRemove) {
      const LSTATUS status = RegDeleteTreeW(root_, path);
      if (status != ERROR_FILE_NOT_FOUND) {
        if (HRESULT hr = Check(status, "delete", path); FAILED(hr)) return hr;
      }
    }
    if (node.hasValue) {
      // Setting the default value creates the key.
      if (HRESULT hr = SetValue(path, u"", node); FAILED(hr)) return hr;
    } else {
      HKEY key = nullptr;
      const LSTATUS status = RegCreateKeyExW(root_, path, 0, KEY_ALL_ACCESS, &key, nullptr);
      if (HRESULT hr = Check(status, "create", path); FAILED(hr)) return hr;
      RegCloseKey(key);
    }
    // Children are applied in script order. The first failure stops the walk and leaves in place
    // what was already written.
    for (const Node& child : node.children) {
      const HRESULT hr = child.isValue ? SetValue(path, child.name, child) : Register(path, child);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Removal goes on past failures; the first is returned.
  HRESULT Unregister(const std::u16string& parent, const Node& node) {
    const std::u16string path = Join(parent, node.name);
    // A Delete entry is never recreated by registering, so there is nothing to undo.
    if (node.flag == Flag::Delete) return S_OK;
    if (node.flag == Flag::ForceRemove) {
      const LSTATUS status = RegDeleteTreeW(root_, path);
      return status == ERROR_FILE_NOT_FOUND ? S_OK : Check(status, "delete", path);
    }
    HKEY key = nullptr;
    // A key that cannot be opened is treated as already gone.
    if (RegOpenKeyExW(root_, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return S_OK;
    RegCloseKey(key);
    HRESULT first = S_OK;
    for (const Node& child : node.children) {
      HRESULT hr = S_OK;
      if (child.isValue) {
        HKEY opened = nullptr;
        LSTATUS status = RegOpenKeyExW(root_, path, 0, KEY_ALL_ACCESS, &opened);
        if (status == ERROR_SUCCESS) {
          status = RegDeleteValueW(opened, child.name.c_str());
          RegCloseKey(opened);
        }
        // A value that is already missing counts as removed.
        if (status != ERROR_FILE_NOT_FOUND) hr = Check(status, "delete a value of", path);
      } else {
        hr = Unregister(path, child);
      }
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    // NoRemove keeps the key itself but still removes the script's values and subkeys inside it.
    if (node.flag == Flag::NoRemove) return first;
    std::vector<std::u16string> subKeys;
    LSTATUS status = RegListSubKeys(root_, path, &subKeys);
    // The key is deleted only when no subkeys remain; subkeys the script does not list keep it,
    // with no error.
    if (status == ERROR_SUCCESS && subKeys.empty()) status = RegDeleteKeyW(root_, path);
    if (status != ERROR_FILE_NOT_FOUND) {
      const HRESULT hr = Check(status, "delete", path);
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  }

 private:
  HRESULT SetValue(const std::u16string& path, const std::u16string& name, const Node& node) {
    const LSTATUS status = node.type == REG_DWORD ? RegSetDword(root_, path, name, node.number)
                                                  : RegSetString(root_, path, name, node.text);
    return Check(status, "set a value of", path);
  }

  // error_ is shared by every Runner of a run, so only the run's first failure leaves a message.
  // The status is returned as HRESULT_FROM_WIN32.
  HRESULT Check(LSTATUS status, const char* what, const std::u16string& path) {
    if (status == ERROR_SUCCESS) return S_OK;
    if (error_->empty()) {
      *error_ = std::string("cannot ") + what + " " + Narrow(shownRoot_) + "\\" + Narrow(path) +
                ": error " + std::to_string(status);
    }
    return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }

  HKEY root_;
  std::u16string shownRoot_;
  std::string* error_;
};

}  // namespace

void Registrar::AddReplacement(std::u16string_view name, std::u16string_view value) {
  // Names are stored upper-cased so that %name% matches in any case; adding a name again replaces
  // its value.
  replacements_[Upper(name)] = std::u16string(value);
}

HRESULT Registrar::Run(std::u16string_view script, bool registering) {
  lastError_.clear();
  std::vector<RootBlock> roots;
  Parser parser(script, replacements_, perUser_);
  // Parsing everything first means a syntax error leaves the registry untouched; its message is
  // already in lastError_.
  if (!parser.Parse(&roots, &lastError_)) return DISP_E_EXCEPTION;

  HRESULT first = S_OK;
  for (const RootBlock& block : roots) {
    Runner runner(block.root, block.shownRoot, &lastError_);
    for (const Node& node : block.children) {
      const HRESULT hr =
          registering ? runner.Register(block.base, node) : runner.Unregister(block.base, node);
      // Registering stops at the first failure. Unregistering goes on through every block and
      // returns the first failure.
      if (FAILED(hr)) {
        if (registering) return hr;
        if (SUCCEEDED(first)) first = hr;
      }
    }
  }
  return first;
}

}  // namespace xel::platform
