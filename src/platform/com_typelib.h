// Type libraries: a module describes its library with data it exports
// (XelTypeLibrary), LoadTypeLib reads that description from the module,
// and the registration functions write and remove the keys through which a
// host finds the library and its interfaces:
//
//   TypeLib\{libid}\<major>.<minor>            (default) the library's help string
//   TypeLib\{libid}\<major>.<minor>\FLAGS      (default) the library flags, decimal
//   TypeLib\{libid}\<major>.<minor>\HELPDIR    (default) the help directory
//   TypeLib\{libid}\<major>.<minor>\<lcid>\win64 (or win32)  (default) the module's path
//   Interface\{iid}                            (default) the interface's name
//   Interface\{iid}\ProxyStubClsid, ProxyStubClsid32  the automation marshaller
//   Interface\{iid}\TypeLib                    (default) {libid}, Version "<major>.<minor>"
//
// under the machine's classes (HKLM\SOFTWARE\Classes) or, for the ...ForUser
// forms, the user's (HKCU\Software\Classes). Only dual and dispatch
// interfaces get Interface keys, as only they are marshalled from the
// library; coclasses are registered by the module's own scripts.
#pragma once

#include <string>

#include "platform/com.h"

namespace xel::platform {

enum TYPEKIND : std::uint32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
};
enum SYSKIND : std::uint32_t { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

inline constexpr WORD TYPEFLAG_FCANCREATE = 0x0002;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x0010;
inline constexpr WORD TYPEFLAG_FDUAL = 0x0040;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x0100;
inline constexpr WORD LIBFLAG_FHASDISKIMAGE = 0x0008;

// The library format a module exports; the layout is shared by every build
// of this layer, so the numbers only grow.
inline constexpr std::uint32_t kTypeLibraryFormat = 1;
inline constexpr char kTypeLibraryExport[] = "XelTypeLibrary";

struct TypeInfoData {
  TYPEKIND kind;
  GUID guid;
  const char16_t* name;
  const char16_t* docString;
  WORD flags;
  // The base interface of an interface, or the default interface of a
  // coclass.
  GUID related;
};

struct TypeLibraryData {
  std::uint32_t format;  // kTypeLibraryFormat
  GUID libid;
  WORD majorVersion;
  WORD minorVersion;
  LCID lcid;
  WORD flags;
  const char16_t* name;
  const char16_t* docString;
  const TypeInfoData* types;
  std::uint32_t typeCount;
};
// The export: extern "C" const TypeLibraryData* XelTypeLibrary();
using TypeLibraryExport = const TypeLibraryData* (*)();

struct TYPEATTR {
  GUID guid;
  LCID lcid = 0;
  TYPEKIND typekind = TKIND_INTERFACE;
  WORD wTypeFlags = 0;
  WORD wMajorVerNum = 0;
  WORD wMinorVerNum = 0;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN64;
  WORD wMajorVerNum = 0;
  WORD wMinorVerNum = 0;
  WORD wLibFlags = 0;
};

struct ITypeLib;

struct ITypeInfo : IUnknown {
  static constexpr IID kIid = MakeGuid("00020401-0000-0000-C000-000000000046");
  virtual HRESULT GetTypeAttr(TYPEATTR* attributes) = 0;
  // The type's name and help string (MEMBERID_NIL); its members have none.
  virtual HRESULT GetDocumentation(DISPID member, BSTR* name, BSTR* docString) = 0;
  virtual HRESULT GetIDsOfNames(const char16_t** names, UINT count, DISPID* ids) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** library) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  static constexpr IID kIid = MakeGuid("00020402-0000-0000-C000-000000000046");
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  // TYPE_E_ELEMENTNOTFOUND for a GUID the library does not describe.
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR* attributes) = 0;
  // index -1 is the library itself.
  virtual HRESULT GetDocumentation(int index, BSTR* name, BSTR* docString) = 0;
  // The path the library was loaded from.
  virtual std::u16string Path() = 0;

 protected:
  ~ITypeLib() = default;
};

inline constexpr IID IID_ITypeInfo = ITypeInfo::kIid;
inline constexpr IID IID_ITypeLib = ITypeLib::kIid;
// The automation marshaller of dual and dispatch interfaces.
inline constexpr CLSID CLSID_PSOAInterface = MakeGuid("00020424-0000-0000-C000-000000000046");

// The system kind of libraries registered by this build.
inline constexpr SYSKIND kNativeSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

// Loads the library a module describes. TYPE_E_CANTLOADLIBRARY when the
// module cannot be loaded or exports no description of a known format.
HRESULT LoadTypeLib(const char16_t* path, ITypeLib** library);
// The library registered for `libid` and version (either classes root, the
// user's first): TYPE_E_LIBNOTREGISTERED when it is not.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** library);

HRESULT RegisterTypeLib(ITypeLib* library, const char16_t* fullPath, const char16_t* helpDir);
HRESULT RegisterTypeLibForUser(ITypeLib* library, const char16_t* fullPath,
                               const char16_t* helpDir);
// Removes the version's keys (and the library's key when no version is
// left) and the Interface keys that name the library. TYPE_E_REGISTRYACCESS
// when the version is not registered there.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

using RegisterTypeLibForUserFn = HRESULT (*)(ITypeLib*, const char16_t*, const char16_t*);
using UnRegisterTypeLibForUserFn = HRESULT (*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// What the automation library of this system exports, by name, as
// GetProcAddress on "OLEAUT32.DLL" answers: the two per-user registration
// functions are present; null (ERROR_PROC_NOT_FOUND) for anything else.
FARPROC OleAut32Export(const char* name);

}  // namespace xel::platform
