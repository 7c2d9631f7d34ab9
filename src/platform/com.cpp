/*
 * Emulates the parts of COM the add-on uses: GUID text conversion, HRESULT names, a
 * reference-counting VARIANT with a narrow VariantChangeType, and the process's COM state. That
 * state sits behind the ComRuntime interface. Runtime() answers the host's runtime once
 * XelComAttachRuntime has stored one, and otherwise a process-lifetime LocalRuntime.
 * CoCreateInstance goes through CoGetClassObject, which reads the class's InprocServer32 path from
 * the registry layer, loads the module with CoLoadLibrary and calls its DllGetClassObject export.
 * LoadServer hands a newly loaded module the runtime before its DllMain runs, so the module shares
 * the host's apartments, interface table and locale.
 */
#include "platform/com.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace xel::platform {

// ---------------------------------------------------------------------------
// GUIDs

std::string GuidToNarrowString(REFGUID g) {
  // Two braces, 32 hex digits, four dashes and the terminator make 39 characters, so 40 is enough.
  char text[40];
  // Data4 bytes 0 and 1 form the fourth group and bytes 2 to 7 the last group, which is the order
  // GuidFromString reads back.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::u16string GuidToString(REFGUID guid) { return Widen(GuidToNarrowString(guid)); }

// Accepts only the braced 38-character form. The 16 bytes are read in written order, and the first
// three groups are then assembled most significant byte first into Data1, Data2 and Data3.
bool GuidFromString(std::u16string_view text, GUID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (guid == nullptr || text.size() != 38 || text.front() != u'{' || text.back() != u'}') {
    return false;
  }
  std::uint8_t bytes[16];
  size_t pos = 1;
  // Each pass takes two hex characters. At positions 9, 14, 19 and 24 a dash must come first: the
  // first group fills positions 1 to 8, so the dash sits at 9.
  for (auto& byte : bytes) {
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != u'-') return false;
      ++pos;
    }
    const char16_t hi = text[pos];
    const char16_t lo = text[pos + 1];
    // Characters above 0x7F are refused before the narrowing cast, so a wide character cannot
    // truncate into an ASCII hex digit.
    if (hi > 0x7F || lo > 0x7F) return false;
    const int h = com_detail::HexDigit(static_cast<char>(hi));
    const int l = com_detail::HexDigit(static_cast<char>(lo));
    if (h < 0 || l < 0) return false;
    byte = static_cast<std::uint8_t>(h * 16 + l);
    pos += 2;
  }
  GUID g{};
  // For example, text starting "{01020304-" gives Data1 0x01020304.
  g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
            (std::uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *guid = g;
  return true;
}

// A null or malformed text sets the output to GUID_NULL and answers CO_E_CLASSSTRING. A null
// output pointer answers E_INVALIDARG without writing anything.
HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr || !GuidFromString(text, clsid)) {
    *clsid = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

// Known codes map to their symbolic names. Any other code prints as 0x and eight uppercase hex
// digits, for example -1 as 0xFFFFFFFF.
std::string HResultText(HRESULT hr) {
  static const std::map<HRESULT, const char*> kNames = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_FAIL, "E_FAIL"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_POINTER, "E_POINTER"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
      {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
      {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
      {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
      {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
      {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
      {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"},
      {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
      {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
      {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS"},
      {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
      {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
      {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
      {TYPE_E_REGISTRYACCESS, "TYPE_E_REGISTRYACCESS"},
      {TYPE_E_LIBNOTREGISTERED, "TYPE_E_LIBNOTREGISTERED"},
      {TYPE_E_ELEMENTNOTFOUND, "TYPE_E_ELEMENTNOTFOUND"},
      {TYPE_E_CANTLOADLIBRARY, "TYPE_E_CANTLOADLIBRARY"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
      {HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED), "HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)"},
  };
  const auto it = kNames.find(hr);
  if (it != kNames.end()) return it->second;
  // "0x", eight digits and the terminator take 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Two nulls count as the same object and one null does not. Otherwise identity is decided by the
// IUnknown pointers each object answers, because two interface pointers of one object may differ.
// A failed QueryInterface counts as different, and the ComPtrs release both references on return.
bool IsSameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  ComPtr<IUnknown> ua;
  ComPtr<IUnknown> ub;
  if (FAILED(a->QueryInterface(IID_IUnknown, ua.PutVoid()))) return false;
  if (FAILED(b->QueryInterface(IID_IUnknown, ub.PutVoid()))) return false;
  return ua.Get() == ub.Get();
}

// ---------------------------------------------------------------------------
// VARIANT

VARIANT::VARIANT(const VARIANT& other)
    : vt(other.vt),
      lVal(other.lVal),
      boolVal(other.boolVal),
      bstrVal(other.bstrVal),
      punkVal(other.punkVal),
      pdispVal(other.pdispVal),
      pvarVal(other.pvarVal) {
  // The copy shares the interface pointers, so it takes its own reference on each. pvarVal is
  // copied without a reference because no variant owns what it points at.
  if (punkVal) punkVal->AddRef();
  if (pdispVal) pdispVal->AddRef();
}

// The source is left as VT_EMPTY with null pointers, so its destructor releases nothing this
// variant now holds.
VARIANT::VARIANT(VARIANT&& other) noexcept
    : vt(std::exchange(other.vt, VT_EMPTY)),
      lVal(std::exchange(other.lVal, 0)),
      boolVal(std::exchange(other.boolVal, VARIANT_FALSE)),
      bstrVal(std::move(other.bstrVal)),
      punkVal(std::exchange(other.punkVal, nullptr)),
      pdispVal(std::exchange(other.pdispVal, nullptr)),
      pvarVal(std::exchange(other.pvarVal, nullptr)) {
  // A moved-from string is only valid, not guaranteed empty, so it is cleared explicitly.
  other.bstrVal.clear();
}

VARIANT& VARIANT::operator=(const VARIANT& other) {
  // Builds a temporary copy that takes references, then move-assigns it; the move's Clear releases
  // what this variant held before.
  if (this != &other) *this = VARIANT(other);
  return *this;
}

VARIANT& VARIANT::operator=(VARIANT&& other) noexcept {
  if (this != &other) {
    // This variant's current references are released before the other's fields are taken over.
    Clear();
    vt = std::exchange(other.vt, VT_EMPTY);
    lVal = std::exchange(other.lVal, 0);
    boolVal = std::exchange(other.boolVal, VARIANT_FALSE);
    bstrVal = std::move(other.bstrVal);
    other.bstrVal.clear();
    punkVal = std::exchange(other.punkVal, nullptr);
    pdispVal = std::exchange(other.pdispVal, nullptr);
    pvarVal = std::exchange(other.pvarVal, nullptr);
  }
  return *this;
}

VARIANT::~VARIANT() { Clear(); }

// Releases the held interfaces and resets every field, so the variant reads as VT_EMPTY. pvarVal
// is dropped without a release because it is not owned.
void VARIANT::Clear() {
  // The field is nulled before Release runs, so the same pointer is never released twice.
  if (IUnknown* p = std::exchange(punkVal, nullptr)) p->Release();
  if (IDispatch* p = std::exchange(pdispVal, nullptr)) p->Release();
  vt = VT_EMPTY;
  lVal = 0;
  boolVal = VARIANT_FALSE;
  bstrVal.clear();
  pvarVal = nullptr;
}

VARIANT VARIANT::FromI4(std::int32_t value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT VARIANT::FromBool(bool value) {
  VARIANT v;
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT VARIANT::FromBstr(std::u16string_view text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = text;
  return v;
}

// The variant takes a reference that Clear gives back. A null pointer gives VT_UNKNOWN holding
// null.
VARIANT VARIANT::FromUnknown(IUnknown* unknown) {
  VARIANT v;
  v.vt = VT_UNKNOWN;
  v.punkVal = unknown;
  if (unknown) unknown->AddRef();
  return v;
}

VARIANT VARIANT::FromDispatch(IDispatch* dispatch) {
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = dispatch;
  if (dispatch) dispatch->AddRef();
  return v;
}

// Takes no reference and does not own `target`, which must outlive the returned variant.
VARIANT VARIANT::RefToVariant(VARIANT* target) {
  VARIANT v;
  v.vt = VT_BYREF | VT_VARIANT;
  v.pvarVal = target;
  return v;
}

namespace {

// The integer types that VariantChangeType converts among.
bool IsIntegerType(VARTYPE vt) {
  return vt == VT_I2 || vt == VT_I4 || vt == VT_UI4 || vt == VT_INT || vt == VT_UINT;
}

// The value of an integer variant as a wide integer (VT_UI4 and VT_UINT are
// kept in lVal bit for bit).
std::int64_t IntegerValue(const VARIANT& v) {
  // For example, lVal -1 tagged VT_UI4 reads as 4294967295.
  if (v.vt == VT_UI4 || v.vt == VT_UINT) return static_cast<std::uint32_t>(v.lVal);
  return v.lVal;
}

// The default branch covers VT_UI4 and VT_UINT, since only integer types reach this function. For
// example, 4294967295 does not fit VT_I4.
bool FitsIn(std::int64_t value, VARTYPE vt) {
  switch (vt) {
    case VT_I2:
      return value >= std::numeric_limits<std::int16_t>::min() &&
             value <= std::numeric_limits<std::int16_t>::max();
    case VT_I4:
    case VT_INT:
      return value >= std::numeric_limits<std::int32_t>::min() &&
             value <= std::numeric_limits<std::int32_t>::max();
    default:
      return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max();
  }
}

}  // namespace

// Converts to a by-reference variant, reads through a by-reference source, copies the same type,
// switches between IUnknown and IDispatch, and narrows or widens integers with a range check.
// Every other pair answers DISP_E_TYPEMISMATCH. Assigning to target releases what it held.
HRESULT VariantChangeType(VARIANT* target, VARIANT* source, VARTYPE type) {
  if (target == nullptr || source == nullptr) return E_INVALIDARG;
  // The result refers to the variant that source already references, when it has one, so the new
  // reference does not point at another reference.
  if (type == (VT_BYREF | VT_VARIANT)) {
    VARIANT* referenced =
        source->vt == (VT_BYREF | VT_VARIANT) && source->pvarVal ? source->pvarVal : source;
    *target = VARIANT::RefToVariant(referenced);
    return S_OK;
  }
  // Read through a reference to a variant.
  if (source->vt == (VT_BYREF | VT_VARIANT)) {
    if (source->pvarVal == nullptr) return DISP_E_TYPEMISMATCH;
    // Recurses, so a chain of references is followed down to the first non-reference variant.
    return VariantChangeType(target, source->pvarVal, type);
  }
  // The copy takes its own references on interface pointers.
  if (source->vt == type) {
    *target = *source;
    return S_OK;
  }
  // A null punkVal gives VT_DISPATCH holding null. The reference that QueryInterface adds is owned
  // by target after the move.
  if (type == VT_DISPATCH && source->vt == VT_UNKNOWN) {
    VARIANT converted;
    converted.vt = VT_DISPATCH;
    if (source->punkVal != nullptr &&
        FAILED(source->punkVal->QueryInterface(IID_IDispatch,
                                               reinterpret_cast<void**>(&converted.pdispVal)))) {
      return DISP_E_TYPEMISMATCH;
    }
    *target = std::move(converted);
    return S_OK;
  }
  // IDispatch derives from IUnknown, so the same pointer is stored with a new reference and no
  // QueryInterface call.
  if (type == VT_UNKNOWN && source->vt == VT_DISPATCH) {
    *target = VARIANT::FromUnknown(source->pdispVal);
    return S_OK;
  }
  if (IsIntegerType(type) && IsIntegerType(source->vt)) {
    const std::int64_t value = IntegerValue(*source);
    if (!FitsIn(value, type)) return DISP_E_TYPEMISMATCH;
    VARIANT converted;
    converted.vt = type;
    // The value passed FitsIn, so the cast keeps it: for example VT_I4 5 becomes VT_I2 5, while
    // VT_I4 -1 to VT_UI4 failed above.
    converted.lVal = static_cast<std::int32_t>(value);
    *target = std::move(converted);
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

// ---------------------------------------------------------------------------
// The process's COM state

// Raised whenever this interface's layout changes: a module built with
// another layout keeps its own state rather than calling into a wrong table.
constexpr int kRuntimeVersion = 1;

// The interface through which a module reaches its host's state. It has
// external linkage on purpose: a class of an unnamed namespace tells the
// compiler that every object of it is one of this file's own, and it then
// calls this file's implementation directly (with this module's thread-local
// apartments) instead of the host's through the object.
class ComRuntime {
 public:
  virtual int Version() const = 0;
  virtual HRESULT Initialize(DWORD coInit) = 0;
  virtual void Uninitialize() = 0;
  virtual bool ThreadInitialized() = 0;
  virtual IGlobalInterfaceTable* GlobalInterfaceTable() = 0;
  virtual HMODULE LoadServer(const char16_t* path) = 0;
  virtual LCID GetLocale() = 0;
  virtual void SetLocale(LCID locale) = 0;

 protected:
  // The destructor is protected and non-virtual, so a runtime cannot be deleted through this
  // interface.
  ~ComRuntime() = default;
};

namespace {

// The standard global interface table: cookies from 0x100 upwards, one
// reference per registration, safe from any thread. A registered pointer is
// handed out again as it is (nothing is marshalled in-process).
class StdGlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  // Answers only IUnknown and IGlobalInterfaceTable, both as the same pointer.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
      *object = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // One table for the life of the process.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // The table keeps the reference that QueryInterface adds for riid, until
  // RevokeInterfaceFromGlobal drops it. The cookie is zeroed first, so every failure leaves 0 in
  // it.
  HRESULT RegisterInterfaceInGlobal(IUnknown* unknown, REFIID riid, DWORD* cookie) override {
    if (cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    if (unknown == nullptr) return E_INVALIDARG;
    ComPtr<IUnknown> entry;
    HRESULT hr = unknown->QueryInterface(riid, entry.PutVoid());
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    // When next_ wraps past the largest DWORD it restarts at 0x100, so cookie 0 and the values
    // below 0x100 are never handed out.
    const DWORD made = next_++;
    if (next_ == 0) next_ = kFirstCookie;
    entries_.emplace(made, Entry{std::move(entry), riid});
    *cookie = made;
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
    // Declared before the lock_guard, so it is destroyed after the lock is released and a Release
    // that calls back into the table does not deadlock.
    ComPtr<IUnknown> released;  // released outside the lock
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(cookie);
    if (it == entries_.end()) return E_INVALIDARG;
    released = std::move(it->second.object);
    entries_.erase(it);
    return S_OK;
  }

  HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    ComPtr<IUnknown> entry;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      // Copying takes a reference under the lock, so a concurrent revoke cannot free the object
      // while QueryInterface runs outside the lock.
      entry = it->second.object;
    }
    // riid may differ from the interface registered; the stored object answers it.
    return entry->QueryInterface(riid, object);
  }

 private:
  static constexpr DWORD kFirstCookie = 0x100;
  struct Entry {
    ComPtr<IUnknown> object;
    IID iid;
  };
  std::mutex mutex_;
  DWORD next_ = kFirstCookie;
  std::map<DWORD, Entry> entries_;
};

// Per thread: how many initialize calls are outstanding, and the model set by the first one.
struct Apartment {
  int count = 0;
  DWORD model = COINIT_MULTITHREADED;
};

// Per thread: whether SetThreadLocale was called, and the locale it set.
struct ThreadLocale {
  bool set = false;
  LCID locale = 0;
};

class LocalRuntime final : public ComRuntime {
 public:
  int Version() const override { return kRuntimeVersion; }

  // The first call on a thread fixes the model and answers S_OK. Later calls with the same model
  // are counted and answer S_FALSE. A different model answers RPC_E_CHANGED_MODE without counting:
  // CoInitialize followed by CoInitializeEx with COINIT_MULTITHREADED leaves the count at 1.
  HRESULT Initialize(DWORD coInit) override {
    Apartment& apartment = apartment_;
    // Any flags that include the COINIT_APARTMENTTHREADED bit count as apartment-threaded; all
    // others count as multithreaded.
    const DWORD model =
        (coInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (apartment.count == 0) {
      apartment.model = model;
      apartment.count = 1;
      return S_OK;
    }
    if (apartment.model != model) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }

  void Uninitialize() override {
    // Extra calls at zero are ignored. The model is kept until the next first Initialize
    // overwrites it.
    if (apartment_.count > 0) --apartment_.count;
  }

  bool ThreadInitialized() override { return apartment_.count > 0; }

  IGlobalInterfaceTable* GlobalInterfaceTable() override { return &git_; }

  // Results are cached by the exact path text. attached_ is keyed by module handle, so two
  // spellings of one module get only one attach and one DllMain.
  HMODULE LoadServer(const char16_t* path) override {
    if (path == nullptr || path[0] == u'\0') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::lock_guard lock(librariesMutex_);
    const std::u16string key(path);
    const auto it = libraries_.find(key);
    // A cached path returns at once, with no second attach or DllMain.
    if (it != libraries_.end()) return it->second;
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) return nullptr;
    if (!attached_.contains(module)) {
      // Attaching comes before DllMain, so the module's startup code and its objects already use
      // this runtime.
      if (auto attach = GetProcAddressAs<void (*)(void*, int)>(module, kAttachRuntimeExport)) {
        attach(static_cast<ComRuntime*>(this), kRuntimeVersion);
      }
      if (auto dllMain = GetProcAddressAs<DllMainFn>(module, "DllMain")) {
        // A DllMain that answers FALSE unloads the module and reports ERROR_DLL_INIT_FAILED.
        // Nothing is cached, so the next call tries again.
        if (!dllMain(module, DLL_PROCESS_ATTACH, nullptr)) {
          FreeLibrary(module);
          SetLastError(ERROR_DLL_INIT_FAILED);
          return nullptr;
        }
      }
      attached_.insert(module);
    }
    libraries_.emplace(key, module);
    return module;
  }

  // Without a SetThreadLocale on this thread, the user's default UI language.
  LCID GetLocale() override {
    if (!locale_.set) return GetUserDefaultUILanguage();
    return locale_.locale;
  }
  void SetLocale(LCID locale) override {
    locale_.set = true;
    locale_.locale = locale;
  }

 private:
  // Static thread_local members keep apartments and locales per thread, although one runtime
  // object serves the whole process.
  static thread_local Apartment apartment_;
  static thread_local ThreadLocale locale_;
  StdGlobalInterfaceTable git_;
  std::mutex librariesMutex_;
  std::map<std::u16string, HMODULE> libraries_;
  std::set<HMODULE> attached_;
};

thread_local Apartment LocalRuntime::apartment_;
thread_local ThreadLocale LocalRuntime::locale_;

// Set at most once, by XelComAttachRuntime, from null.
std::atomic<ComRuntime*> g_attached{nullptr};

// A runtime attached by the host takes precedence; otherwise this module's own LocalRuntime.
ComRuntime& Runtime() {
  if (ComRuntime* attached = g_attached.load(std::memory_order_acquire)) return *attached;
  // Never destroyed: objects in the table may outlive static destruction.
  static LocalRuntime* local = new LocalRuntime;
  return *local;
}

// Stored by SetComModuleLock and not owned.
std::atomic<ComModuleLock*> g_moduleLock{nullptr};

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  // The reserved argument must be null.
  if (reserved != nullptr) return E_INVALIDARG;
  return Runtime().Initialize(coInit);
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() { Runtime().Uninitialize(); }

HMODULE CoLoadLibrary(const char16_t* path) { return Runtime().LoadServer(path); }

// Serves only in-process contexts and requires an initialized thread. The module path is the
// default value of the class's InprocServer32 key under HKEY_CLASSES_ROOT.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if (!Runtime().ThreadInitialized()) return CO_E_NOTINITIALIZED;
  if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;

  // The GUID text is braced and uppercase, as GuidToNarrowString writes it.
  const std::u16string key = u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32";
  RegValue value;
  if (RegGetValue(HKEY_CLASSES_ROOT, key, u"", &value) != ERROR_SUCCESS ||
      (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) {
    return REGDB_E_CLASSNOTREG;
  }
  // The registry layer returns the string as little-endian UTF-16 bytes.
  const std::u16string path = BytesLEToUtf16(value.data.data(), value.data.size());
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  HMODULE module = CoLoadLibrary(path.c_str());
  // The last error of the failed load becomes the result, for example
  // HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED) after a DllMain refusal.
  if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  auto getClassObject = GetProcAddressAs<DllGetClassObjectFn>(module, "DllGetClassObject");
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  return getClassObject(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if (!Runtime().ThreadInitialized()) return CO_E_NOTINITIALIZED;
  // The interface table is served directly by the runtime without a registry lookup, and
  // aggregation is refused.
  if (clsid == CLSID_StdGlobalInterfaceTable) {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return Runtime().GlobalInterfaceTable()->QueryInterface(riid, object);
  }
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, riid, object);
}

LCID GetThreadLocale() { return Runtime().GetLocale(); }

// Always answers TRUE; the locale is stored for this thread without validation.
BOOL SetThreadLocale(LCID locale) {
  Runtime().SetLocale(locale);
  return TRUE;
}

// dladdr1 on this function's own address finds the shared object that contains this code. The main
// program falls back to /proc/self/exe. The result is absolute and normalized, or the raw path if
// making it absolute fails.
std::u16string ModuleFileName() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string path;
  if (dladdr1(reinterpret_cast<void*>(&ModuleFileName), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program's link map carries no name.
    char buffer[4096];
    // readlink writes no terminator, so the length it returns is used. A failure leaves the path
    // empty.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) path.assign(buffer, static_cast<size_t>(n));
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // For example, "lib/../a.so" with the working directory /opt becomes "/opt/a.so".
  return Widen(ec ? path : absolute.lexically_normal().string());
}

// The caller keeps ownership; null clears it.
void SetComModuleLock(ComModuleLock* module) {
  g_moduleLock.store(module, std::memory_order_release);
}

ComModuleLock* GetComModuleLock() { return g_moduleLock.load(std::memory_order_acquire); }

}  // namespace xel::platform

// A module loaded by CoLoadLibrary joins its host's COM state here, before
// any of its objects exist. A state of another layout is refused.
extern "C" __attribute__((visibility("default"))) void XelComAttachRuntime(void* runtime,
                                                                           int version) {
  using namespace xel::platform;
  // A null runtime or a version mismatch is ignored, so the module keeps its own LocalRuntime.
  if (runtime == nullptr || version != kRuntimeVersion) return;
  ComRuntime* expected = nullptr;
  // Only the first runtime is kept; the compare-exchange fails for later calls because g_attached
  // is no longer null.
  g_attached.compare_exchange_strong(expected, static_cast<ComRuntime*>(runtime),
                                     std::memory_order_acq_rel);
}
