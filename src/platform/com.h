// COM for the add-on and its hosts: HRESULTs, GUIDs, IUnknown with a smart
// pointer, class factories, IDispatch with VARIANT arguments, the site and
// error-info interfaces, apartments (CoInitialize / CoInitializeEx /
// CoUninitialize), the standard global interface table, in-process creation
// through the registry (HKCR\CLSID\{...}\InprocServer32 → the library →
// DllGetClassObject) and the thread locale.
//
// Only in-process servers exist here and nothing is marshalled: an object
// handed from one thread to another through the global interface table is
// the same object. Apartments are bookkeeping that gives CoInitialize* their
// Windows answers; creation needs an initialised thread, as on Windows.
//
// One COM state per process. The host's copy of this layer hands its state to
// every module it loads with CoLoadLibrary (the module's export
// XelComAttachRuntime), so a module and its host see the same apartments,
// the same global interface table and the same loaded libraries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypt.h"
#include "platform/library.h"
#include "platform/win32.h"

namespace xel::platform {

// ---------------------------------------------------------------------------
// GUIDs

// GUID itself, CoCreateGuid and StringFromGUID2 come from platform/crypt.
constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

namespace com_detail {
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
constexpr std::uint64_t HexField(const char* text, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) throw "not a hexadecimal digit";  // compile-time error in MakeGuid
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  return value;
}
}  // namespace com_detail

// A GUID from its registry form without braces, checked at compile time:
// MakeGuid("00000000-0000-0000-C000-000000000046").
consteval GUID MakeGuid(const char (&text)[37]) {
  using com_detail::HexField;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw "a GUID is written 8-4-4-4-12";
  }
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(HexField(text, 8));
  g.Data2 = static_cast<std::uint16_t>(HexField(text + 9, 4));
  g.Data3 = static_cast<std::uint16_t>(HexField(text + 14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(HexField(text + 19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(HexField(text + 21, 2));
  for (int i = 0; i < 6; ++i) {
    g.Data4[2 + i] = static_cast<std::uint8_t>(HexField(text + 24 + 2 * i, 2));
  }
  return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as StringFromGUID2.
std::u16string GuidToString(REFGUID guid);
std::string GuidToNarrowString(REFGUID guid);
// The braced form only (hex digits in either case); false for anything else.
[[nodiscard]] bool GuidFromString(std::u16string_view text, GUID* guid);
// CO_E_CLASSSTRING for text that is not a braced GUID.
HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid);

// ---------------------------------------------------------------------------
// HRESULTs (winerror.h numbering; never renumbered)

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801Du);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);

inline constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// The symbolic name of an HRESULT this layer knows ("E_NOINTERFACE"), or its
// hexadecimal form ("0x80070002").
std::string HResultText(HRESULT hr);

// ---------------------------------------------------------------------------
// Interfaces

using LCID = DWORD;
using DISPID = LONG;
using UINT = unsigned int;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
// Strings that cross interfaces; the text alone, without a length prefix.
using BSTR = std::u16string;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

struct IUnknown {
  static constexpr IID kIid = MakeGuid("00000000-0000-0000-C000-000000000046");
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID kIid = MakeGuid("00000001-0000-0000-C000-000000000046");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A counted reference to an interface, as CComPtr.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {  // NOLINT: adopts a new reference, as CComPtr
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) {
    ComPtr(p).Swap(*this);
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases the held reference and gives the slot for an out-parameter.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }
  // QueryInterface for another interface, into `out`.
  template <class Q>
  HRESULT As(ComPtr<Q>* out) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(Q::kIid, out->PutVoid());
  }
  // Hands out a new reference through an out-pointer.
  HRESULT CopyTo(T** out) const {
    if (out == nullptr) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

 private:
  T* p_ = nullptr;
};

// True when both pointers belong to one object (their IUnknown is the same).
bool IsSameObject(IUnknown* a, IUnknown* b);

// ---------------------------------------------------------------------------
// VARIANT, DISPPARAMS, IDispatch

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
  VT_BYREF = 0x4000,
};
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct IDispatch;

// A VARIANT with the types the add-on and its hosts use: VT_EMPTY, VT_NULL,
// VT_I2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_BOOL, VT_ERROR (in lVal),
// VT_BSTR, VT_UNKNOWN, VT_DISPATCH (each holding a reference), and
// VT_BYREF | VT_VARIANT (borrowing the variant it points to).
class VARIANT {
 public:
  VARIANT() = default;
  VARIANT(const VARIANT& other);
  VARIANT(VARIANT&& other) noexcept;
  VARIANT& operator=(const VARIANT& other);
  VARIANT& operator=(VARIANT&& other) noexcept;
  ~VARIANT();

  static VARIANT FromI4(std::int32_t value);
  static VARIANT FromBool(bool value);
  static VARIANT FromBstr(std::u16string_view text);
  static VARIANT FromUnknown(IUnknown* unknown);
  static VARIANT FromDispatch(IDispatch* dispatch);
  static VARIANT RefToVariant(VARIANT* target);

  // Releases what the variant holds and makes it VT_EMPTY.
  void Clear();

  VARTYPE vt = VT_EMPTY;
  std::int32_t lVal = 0;
  VARIANT_BOOL boolVal = VARIANT_FALSE;
  BSTR bstrVal;
  IUnknown* punkVal = nullptr;
  IDispatch* pdispVal = nullptr;
  VARIANT* pvarVal = nullptr;
};
inline void VariantInit(VARIANT* v) { *v = VARIANT(); }
inline HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  v->Clear();
  return S_OK;
}

struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // the arguments in reverse order
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

struct EXCEPINFO {
  WORD wCode = 0;
  BSTR bstrSource;
  BSTR bstrDescription;
  HRESULT scode = S_OK;
};

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID MEMBERID_NIL = -1;

struct ITypeInfo;

struct IDispatch : IUnknown {
  static constexpr IID kIid = MakeGuid("00020400-0000-0000-C000-000000000046");
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, const char16_t** names, UINT count, LCID lcid,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, UINT* argError) = 0;

 protected:
  ~IDispatch() = default;
};

// Converts `source` to the type `type` into `target`, as the dispatch layer
// does for a parameter: equal types are copied, VT_BYREF sources are read
// through, VT_UNKNOWN becomes VT_DISPATCH by QueryInterface, the integer
// types convert when the value fits, and VT_BYREF | VT_VARIANT points at the
// source itself. DISP_E_TYPEMISMATCH otherwise.
HRESULT VariantChangeType(VARIANT* target, VARIANT* source, VARTYPE type);

struct ISupportErrorInfo : IUnknown {
  static constexpr IID kIid = MakeGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

struct IObjectWithSite : IUnknown {
  static constexpr IID kIid = MakeGuid("FC4801A3-2BA9-11CF-A229-00AA003D7352");
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(REFIID riid, void** site) = 0;

 protected:
  ~IObjectWithSite() = default;
};

struct IGlobalInterfaceTable : IUnknown {
  static constexpr IID kIid = MakeGuid("00000146-0000-0000-C000-000000000046");
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* unknown, REFIID riid, DWORD* cookie) = 0;
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD cookie) = 0;
  virtual HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** object) = 0;

 protected:
  ~IGlobalInterfaceTable() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;
inline constexpr IID IID_IClassFactory = IClassFactory::kIid;
inline constexpr IID IID_IDispatch = IDispatch::kIid;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIid;
inline constexpr IID IID_IObjectWithSite = IObjectWithSite::kIid;
inline constexpr IID IID_IGlobalInterfaceTable = IGlobalInterfaceTable::kIid;
inline constexpr CLSID CLSID_StdGlobalInterfaceTable =
    MakeGuid("00000323-0000-0000-C000-000000000046");

// ---------------------------------------------------------------------------
// Apartments, creation, libraries

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// S_OK for the first initialisation of the thread, S_FALSE when the thread is
// already in the same kind of apartment (each success needs its
// CoUninitialize), RPC_E_CHANGED_MODE for the other kind (nothing changes).
// `reserved` must be null (E_INVALIDARG).
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);  // a single-threaded apartment
// Balances one successful CoInitialize*; the last one leaves the apartment.
// Without an apartment it does nothing.
void CoUninitialize();

// In-process creation. The standard global interface table is built in;
// every other class is looked up under HKCR\CLSID\{clsid}\InprocServer32,
// whose default value names the library: REGDB_E_CLASSNOTREG when the class
// or its InprocServer32 key is missing, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
// when the library cannot be loaded, CO_E_ERRORINDLL when it has no
// DllGetClassObject, CO_E_NOTINITIALIZED on a thread without an apartment.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object);

// Loads an in-process server library once per process: the library stays
// loaded until the process ends. A newly loaded library is handed this
// process's COM state (its export XelComAttachRuntime) and then its DllMain
// runs with DLL_PROCESS_ATTACH; a DllMain answering FALSE fails the load
// with ERROR_DLL_INIT_FAILED. Null on failure, with the last error set.
HMODULE CoLoadLibrary(const char16_t* path);

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
using DllMainFn = BOOL (*)(HMODULE module, DWORD reason, void* reserved);
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
using DllInstallFn = HRESULT (*)(BOOL install, const char16_t* commandLine);

// The export through which a loaded module joins its host's COM state.
inline constexpr char kAttachRuntimeExport[] = "XelComAttachRuntime";

// The path of the shared object (or program) that contains this code, as
// GetModuleFileNameW gives it for the module's own handle.
std::u16string ModuleFileName();

// The thread locale: the user's default language until set, per thread.
LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);

// ---------------------------------------------------------------------------
// The lock count of the module that contains this code. A server sets its
// module object here; its objects lock it for as long as they live, and
// DllCanUnloadNow reads it.

class ComModuleLock {
 public:
  virtual LONG Lock() = 0;
  virtual LONG Unlock() = 0;
  virtual LONG GetLockCount() = 0;

 protected:
  ~ComModuleLock() = default;
};
void SetComModuleLock(ComModuleLock* module);
ComModuleLock* GetComModuleLock();

// A reference count for an object's own AddRef and Release.
class RefCount {
 public:
  ULONG Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The count after release; the caller deletes the object at 0.
  ULONG Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  ULONG Value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<ULONG> count_{0};
};

}  // namespace xel::platform
