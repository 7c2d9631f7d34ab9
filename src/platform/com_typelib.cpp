/*
 * Reads type libraries from a loaded module's exported description and writes or removes the
 * registry keys that advertise them. LoadTypeLib loads the module, checks the exported
 * TypeLibraryData and wraps it in a TypeLibrary, which owns the module handle until its last
 * reference is released. Each TypeInfo it hands out points into that same data and holds a
 * reference on the library, so the module stays loaded under it. Register writes the version,
 * FLAGS, HELPDIR and path keys, then Interface keys for each marshalled type. Unregister first
 * checks that the path key exists, then deletes the owned interface keys, the version key and,
 * once no version is left, the library key. The public functions only choose the machine or user
 * classes root.
 */
#include "platform/com_typelib.h"

#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace xel::platform {

namespace {

// Null string fields in the exported data come back as empty text, so callers never receive a null
// name or help string.
std::u16string Text(const char16_t* text) { return text != nullptr ? text : u""; }

class TypeLibrary;

class TypeInfo final : public ITypeInfo {
 public:
  TypeInfo(TypeLibrary* library, const TypeInfoData* data);
  ~TypeInfo();

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
      *object = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    const ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeAttr(TYPEATTR* attributes) override;
  HRESULT GetDocumentation(DISPID member, BSTR* name, BSTR* docString) override {
    // Only the type itself is documented; any other member id gets TYPE_E_ELEMENTNOTFOUND and
    // leaves the outputs untouched.
    if (member != MEMBERID_NIL) return TYPE_E_ELEMENTNOTFOUND;
    if (name != nullptr) *name = Text(data_->name);
    if (docString != nullptr) *docString = Text(data_->docString);
    return S_OK;
  }
  HRESULT GetIDsOfNames(const char16_t** names, UINT count, DISPID* ids) override {
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    // The interfaces described here have no members of their own.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT GetContainingTypeLib(ITypeLib** library) override;

 private:
  RefCount refs_;
  TypeLibrary* library_;
  const TypeInfoData* data_;
};

// A library described by a loaded module, which stays loaded while the
// library object lives.
class TypeLibrary final : public ITypeLib {
 public:
  TypeLibrary(HMODULE module, const TypeLibraryData* data, std::u16string path)
      : module_(module), data_(data), path_(std::move(path)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeLib) {
      *object = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    const ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  UINT GetTypeInfoCount() override { return data_->typeCount; }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    // An out-of-range index leaves *info null. Otherwise a fresh TypeInfo is built on every call,
    // so two calls for one index give distinct objects; the caller owns the reference added here.
    if (index >= data_->typeCount) return TYPE_E_ELEMENTNOTFOUND;
    *info = new TypeInfo(this, &data_->types[index]);
    (*info)->AddRef();
    return S_OK;
  }
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    // Linear scan; if two types share a GUID, the lower index wins.
    for (UINT i = 0; i < data_->typeCount; ++i) {
      if (data_->types[i].guid == guid) return GetTypeInfo(i, info);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR* attributes) override {
    if (attributes == nullptr) return E_INVALIDARG;
    attributes->guid = data_->libid;
    attributes->lcid = data_->lcid;
    // The system kind is the build's native one, since TypeLibraryData does not carry it.
    attributes->syskind = kNativeSysKind;
    attributes->wMajorVerNum = data_->majorVersion;
    attributes->wMinorVerNum = data_->minorVersion;
    attributes->wLibFlags = data_->flags;
    return S_OK;
  }
  HRESULT GetDocumentation(int index, BSTR* name, BSTR* docString) override {
    // -1 selects the library; any other negative index, or one at or past typeCount, is
    // TYPE_E_ELEMENTNOTFOUND.
    if (index == -1) {
      if (name != nullptr) *name = Text(data_->name);
      if (docString != nullptr) *docString = Text(data_->docString);
      return S_OK;
    }
    if (index < 0 || static_cast<UINT>(index) >= data_->typeCount) return TYPE_E_ELEMENTNOTFOUND;
    if (name != nullptr) *name = Text(data_->types[index].name);
    if (docString != nullptr) *docString = Text(data_->types[index].docString);
    return S_OK;
  }
  std::u16string Path() override { return path_; }

  const TypeLibraryData& Data() const { return *data_; }

 private:
  // Private, so only Release can destroy it; FreeLibrary here unloads the module that holds data_,
  // which is why each TypeInfo keeps a reference.
  ~TypeLibrary() { FreeLibrary(module_); }
  RefCount refs_;
  HMODULE module_;
  const TypeLibraryData* data_;
  std::u16string path_;
};

// The reference taken here is dropped in the destructor, so data_, which lies in the library's
// module, stays valid for this object's whole life.
TypeInfo::TypeInfo(TypeLibrary* library, const TypeInfoData* data)
    : library_(library), data_(data) {
  library_->AddRef();
}

TypeInfo::~TypeInfo() { library_->Release(); }

HRESULT TypeInfo::GetTypeAttr(TYPEATTR* attributes) {
  if (attributes == nullptr) return E_INVALIDARG;
  attributes->guid = data_->guid;
  // The locale and version come from the library, since TypeInfoData carries neither.
  attributes->lcid = library_->Data().lcid;
  attributes->typekind = data_->kind;
  attributes->wTypeFlags = data_->flags;
  attributes->wMajorVerNum = library_->Data().majorVersion;
  attributes->wMinorVerNum = library_->Data().minorVersion;
  return S_OK;
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** library) {
  if (library == nullptr) return E_INVALIDARG;
  *library = library_;
  library_->AddRef();
  return S_OK;
}

// Decimal text, e.g. major 1, minor 10 gives "1.10".
std::u16string VersionText(WORD major, WORD minor) {
  return Widen(std::to_string(major) + "." + std::to_string(minor));
}

// Lower-case hex without padding, e.g. 0x409 gives "409" and 0 gives "0"; 16 characters hold any
// 32-bit value.
std::u16string LcidText(LCID lcid) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(lcid));
  return Widen(text);
}

const char16_t* SysKindName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16:
      return u"win16";
    case SYS_WIN32:
      return u"win32";
    case SYS_MAC:
      return u"mac";
    // Any value not listed, SYS_WIN64 included, maps to "win64".
    default:
      return u"win64";
  }
}

// The machine's or the user's classes key, under which the keys are written.
HKEY RootOf(bool user) { return user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
// e.g. sub "TypeLib" with user false gives "SOFTWARE\Classes\TypeLib", opened under HKLM by
// RootOf.
std::u16string ClassesPath(bool user, std::u16string_view sub) {
  return std::u16string(user ? u"Software\\Classes\\" : u"SOFTWARE\\Classes\\") +
         std::u16string(sub);
}

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Sets the key's default (unnamed) value, passing an empty value name.
HRESULT SetDefault(bool user, const std::u16string& key, std::u16string_view text) {
  return FromStatus(RegSetString(RootOf(user), ClassesPath(user, key), u"", text));
}

HRESULT Register(ITypeLib* library, const char16_t* fullPath, const char16_t* helpDir, bool user) {
  if (library == nullptr || fullPath == nullptr) return E_INVALIDARG;
  TLIBATTR attributes;
  HRESULT hr = library->GetLibAttr(&attributes);
  if (FAILED(hr)) return hr;
  BSTR libraryName;
  BSTR docString;
  library->GetDocumentation(-1, &libraryName, &docString);

  const std::u16string libid = GuidToString(attributes.guid);
  const std::u16string version = VersionText(attributes.wMajorVerNum, attributes.wMinorVerNum);
  const std::u16string versionKey = u"TypeLib\\" + libid + u"\\" + version;
  // The help string is preferred, and the name is used when it is empty. Each step runs only if
  // the one before succeeded, so the first failure ends registration and keys already written
  // stay.
  hr = SetDefault(user, versionKey, docString.empty() ? libraryName : docString);
  if (SUCCEEDED(hr)) {
    // FLAGS is decimal with LIBFLAG_FHASDISKIMAGE cleared: library flags 0x000A are written as
    // "2".
    hr = SetDefault(user, versionKey + u"\\FLAGS",
                    Widen(std::to_string(attributes.wLibFlags & ~LIBFLAG_FHASDISKIMAGE)));
  }
  if (SUCCEEDED(hr) && helpDir != nullptr) {
    hr = SetDefault(user, versionKey + u"\\HELPDIR", helpDir);
  }
  if (SUCCEEDED(hr)) {
    // The module path sits under the locale and system kind, e.g. lcid 0x409 on SYS_WIN64 gives
    // "TypeLib\{libid}\1.0\409\win64".
    hr = SetDefault(
        user,
        versionKey + u"\\" + LcidText(attributes.lcid) + u"\\" + SysKindName(attributes.syskind),
        fullPath);
  }

  const std::u16string marshaller = GuidToString(CLSID_PSOAInterface);
  // The loop ends at the first failed write; a type whose info cannot be obtained is skipped
  // without failing.
  for (UINT i = 0; SUCCEEDED(hr) && i < library->GetTypeInfoCount(); ++i) {
    ComPtr<ITypeInfo> info;
    if (FAILED(library->GetTypeInfo(i, info.Put()))) continue;
    TYPEATTR type;
    info->GetTypeAttr(&type);
    // Dispatch interfaces always qualify, plain interfaces only when flagged dual or
    // OLE-automation; enums, records, modules and coclasses get no keys.
    const bool marshalled = type.typekind == TKIND_DISPATCH ||
                            (type.typekind == TKIND_INTERFACE &&
                             (type.wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
    if (!marshalled) continue;
    BSTR name;
    info->GetDocumentation(MEMBERID_NIL, &name, nullptr);
    const std::u16string key = u"Interface\\" + GuidToString(type.guid);
    hr = SetDefault(user, key, name);
    if (SUCCEEDED(hr)) hr = SetDefault(user, key + u"\\ProxyStubClsid", marshaller);
    if (SUCCEEDED(hr)) hr = SetDefault(user, key + u"\\ProxyStubClsid32", marshaller);
    // The TypeLib key holds the libid, which Unregister matches to find the interfaces belonging
    // to a library.
    if (SUCCEEDED(hr)) hr = SetDefault(user, key + u"\\TypeLib", libid);
    if (SUCCEEDED(hr)) {
      hr = FromStatus(
          RegSetString(RootOf(user), ClassesPath(user, key + u"\\TypeLib"), u"Version", version));
    }
  }
  return hr;
}

HRESULT Unregister(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind, bool user) {
  const HKEY root = RootOf(user);
  const std::u16string libidText = GuidToString(libid);
  const std::u16string libraryKey = ClassesPath(user, u"TypeLib\\" + libidText);
  const std::u16string versionKey = libraryKey + u"\\" + VersionText(major, minor);
  // The path value is only checked for presence: an unregistered locale or system kind returns
  // TYPE_E_REGISTRYACCESS before anything is deleted.
  RegValue path;
  if (RegGetValue(root, versionKey + u"\\" + LcidText(lcid) + u"\\" + SysKindName(syskind), u"",
                  &path) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }

  // Interfaces that name this library as theirs.
  std::vector<std::u16string> interfaces;
  // Every Interface key is examined and matched by libid alone, so interfaces registered under any
  // version of the library are removed, not only this version's.
  RegListSubKeys(root, ClassesPath(user, u"Interface"), &interfaces);
  HRESULT hr = S_OK;
  for (const std::u16string& iid : interfaces) {
    const std::u16string key = ClassesPath(user, u"Interface\\" + iid);
    RegValue owner;
    if (RegGetValue(root, key + u"\\TypeLib", u"", &owner) != ERROR_SUCCESS) continue;
    GUID ownerGuid;
    // The TypeLib value is decoded as little-endian UTF-16; keys that do not parse as a GUID, or
    // name another library, are left alone.
    if (!GuidFromString(BytesLEToUtf16(owner.data.data(), owner.data.size()), &ownerGuid) ||
        ownerGuid != libid) {
      continue;
    }
    const LSTATUS status = RegDeleteTreeW(root, key);
    // An interface key already gone counts as success; any other failure is recorded (the first
    // one only) and deletion goes on.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr)) {
      hr = FromStatus(status);
    }
  }

  // The version key goes whole, with FLAGS, HELPDIR and every locale and system-kind path beneath
  // it.
  LSTATUS status = RegDeleteTreeW(root, versionKey);
  if (status != ERROR_SUCCESS && SUCCEEDED(hr)) hr = FromStatus(status);
  std::vector<std::u16string> versionsLeft;
  // The library key is removed only when its sub-keys can be listed and no other version remains.
  if (RegListSubKeys(root, libraryKey, &versionsLeft) == ERROR_SUCCESS && versionsLeft.empty()) {
    status = RegDeleteTreeW(root, libraryKey);
    if (status != ERROR_SUCCESS && SUCCEEDED(hr)) hr = FromStatus(status);
  }
  return hr;
}

}  // namespace

HRESULT LoadTypeLib(const char16_t* path, ITypeLib** library) {
  if (library == nullptr) return E_INVALIDARG;
  *library = nullptr;
  // *library is already null, so every failure, this one included, leaves it null; an empty path
  // is rejected before any load.
  if (path == nullptr || path[0] == u'\0') return E_INVALIDARG;
  HMODULE module = LoadLibraryW(path);
  if (module == nullptr) return TYPE_E_CANTLOADLIBRARY;
  auto describe = GetProcAddressAs<TypeLibraryExport>(module, kTypeLibraryExport);
  const TypeLibraryData* data = describe != nullptr ? describe() : nullptr;
  // A missing export, a null description, an unknown format or a null type array with a nonzero
  // count all unload the module again and fail.
  if (data == nullptr || data->format != kTypeLibraryFormat ||
      (data->typeCount != 0 && data->types == nullptr)) {
    FreeLibrary(module);
    return TYPE_E_CANTLOADLIBRARY;
  }
  *library = new TypeLibrary(module, data, path);
  (*library)->AddRef();
  // The module handle now belongs to the TypeLibrary and is freed when its last reference is
  // released.
  return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** library) {
  if (library == nullptr) return E_INVALIDARG;
  *library = nullptr;
  // Only the native system kind is looked up, so a 64-bit build finds only paths ending in
  // "win64".
  const std::u16string key = u"TypeLib\\" + GuidToString(libid) + u"\\" +
                             VersionText(major, minor) + u"\\" + LcidText(lcid) + u"\\" +
                             SysKindName(kNativeSysKind);
  RegValue path;
  if (RegGetValue(HKEY_CLASSES_ROOT, key, u"", &path) != ERROR_SUCCESS) {
    return TYPE_E_LIBNOTREGISTERED;
  }
  // The stored path bytes are decoded as little-endian UTF-16; LoadTypeLib's result, failure
  // included, is returned unchanged.
  return LoadTypeLib(BytesLEToUtf16(path.data.data(), path.data.size()).c_str(), library);
}

HRESULT RegisterTypeLib(ITypeLib* library, const char16_t* fullPath, const char16_t* helpDir) {
  return Register(library, fullPath, helpDir, false);
}

HRESULT RegisterTypeLibForUser(ITypeLib* library, const char16_t* fullPath,
                               const char16_t* helpDir) {
  return Register(library, fullPath, helpDir, true);
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  return Unregister(libid, major, minor, lcid, syskind, false);
}

HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid,
                                 SYSKIND syskind) {
  return Unregister(libid, major, minor, lcid, syskind, true);
}

FARPROC OleAut32Export(const char* name) {
  // Names must match exactly, case included; a null or any other name gives null with
  // ERROR_PROC_NOT_FOUND set.
  if (name != nullptr && std::strcmp(name, "RegisterTypeLibForUser") == 0) {
    return reinterpret_cast<FARPROC>(&RegisterTypeLibForUser);
  }
  if (name != nullptr && std::strcmp(name, "UnRegisterTypeLibForUser") == 0) {
    return reinterpret_cast<FARPROC>(&UnRegisterTypeLibForUser);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // namespace xel::platform
