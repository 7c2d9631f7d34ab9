// The add-on module, XELAddOnForIE.so: an in-process COM server with one
// creatable class (CIEPlugin), self-registration from the scripts and type
// library it carries, and the soft-token SDK, whose NQST functions come
// whole from the SDK library and are the module's C interface (see
// exports.map).
#include "module/module.h"

#include <new>
#include <vector>

#include "browser/IEPlugin.h"
#include "browser/addon_ids.h"
#include "log/event_reporter.h"
#include "log/xel_log.h"
#include "module/resources.h"
#include "module/window_messages.h"
#include "platform/com_typelib.h"
#include "provider/STProvDllMgr.h"
#include "sdk/STSdkDllMgr.h"

namespace xel::module {

using namespace platform;

namespace {

// The creator of the object map's entry: no aggregation; a new object is
// queried for the requested interface and destroyed when the query fails.
HRESULT CreateIEPlugin(IUnknown* outer, REFIID riid, void** object) {
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  browser::CIEPlugin* plugin = browser::CIEPlugin::New();
  if (plugin == nullptr) return E_OUTOFMEMORY;
  plugin->AddRef();
  const HRESULT hr = plugin->QueryInterface(riid, object);
  plugin->Release();  // the last reference when the query failed
  return hr;
}

class CClassFactory final : public IClassFactory {
 public:
  using Creator = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);
  explicit CClassFactory(Creator creator) : creator_(creator) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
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
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return creator_(outer, riid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      Module().Lock();
    } else {
      Module().Unlock();
    }
    return S_OK;
  }

 private:
  ~CClassFactory() = default;
  RefCount refs_;
  Creator creator_;
};

struct ObjectMapEntry {
  const CLSID* clsid;
  unsigned registryScript;
  CClassFactory::Creator creator;
  IClassFactory* cachedFactory;  // created on first request, kept until unload
};

ObjectMapEntry g_objectMap[] = {
    {&browser::CLSID_IEPlugin, IDR_IEPLUGIN, &CreateIEPlugin, nullptr},
};

// Sets the thread locale for the duration of a registration.
class ThreadLocaleScope {
 public:
  explicit ThreadLocaleScope(LCID locale) : saved_(GetThreadLocale()) { SetThreadLocale(locale); }
  ~ThreadLocaleScope() { SetThreadLocale(saved_); }
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

 private:
  LCID saved_;
};

// The help directory of a library: its path cut after the last '\', '/' or
// ':'.
std::u16string HelpDirectory(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/:");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

}  // namespace

CXELAddOnForIEModule::CXELAddOnForIEModule() : initialized_(true) {}

CXELAddOnForIEModule::~CXELAddOnForIEModule() = default;

LONG CXELAddOnForIEModule::Lock() { return locks_.fetch_add(1) + 1; }

LONG CXELAddOnForIEModule::Unlock() { return locks_.fetch_sub(1) - 1; }

LONG CXELAddOnForIEModule::GetLockCount() { return locks_.load(); }

HRESULT CXELAddOnForIEModule::GetGITPtr(IGlobalInterfaceTable** git) {
  if (git == nullptr) return E_POINTER;
  *git = nullptr;
  std::lock_guard lock(mutex_);
  if (!git_) {
    const HRESULT hr =
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IGlobalInterfaceTable, git_.PutVoid());
    if (FAILED(hr)) return hr;
  }
  return git_.CopyTo(git);
}

void CXELAddOnForIEModule::ReleaseGlobalInterfaceTable() {
  std::lock_guard lock(mutex_);
  git_.Reset();
}

HRESULT CXELAddOnForIEModule::AddCommonRGSReplacements(Registrar* registrar) {
  if (registrar == nullptr) return E_INVALIDARG;
  registrar->AddReplacement(u"APPID", GuidToString(APPID_XELAddOnForIE));
  return S_OK;
}

HRESULT CXELAddOnForIEModule::DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT CXELAddOnForIEModule::DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (ObjectMapEntry& entry : g_objectMap) {
    if (*entry.clsid != clsid) continue;
    std::lock_guard lock(mutex_);
    if (entry.cachedFactory == nullptr) {
      CClassFactory* factory = new (std::nothrow) CClassFactory(entry.creator);
      if (factory == nullptr) return E_OUTOFMEMORY;
      factory->AddRef();
      entry.cachedFactory = factory;
    }
    return entry.cachedFactory->QueryInterface(riid, object);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CXELAddOnForIEModule::UpdateRegistryFromResource(unsigned id, bool registering) {
  const std::u16string_view script = RegistryScript(id);
  if (script.empty()) return E_INVALIDARG;
  Registrar registrar;
  registrar.SetPerUser(PerUserRegistration());
  registrar.AddReplacement(u"MODULE", ModuleFileName());
  HRESULT hr = AddCommonRGSReplacements(&registrar);
  if (FAILED(hr)) return hr;
  hr = registering ? registrar.ResourceRegister(script) : registrar.ResourceUnregister(script);
  if (FAILED(hr) && !registrar.LastError().empty()) {
    log::XelLogWriteLine("XELAddOnForIE registration: " + registrar.LastError());
  }
  return hr;
}

HRESULT CXELAddOnForIEModule::RegisterTypeLibrary() {
  const std::u16string path = ModuleFileName();
  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLib(path.c_str(), library.Put());
  if (FAILED(hr)) return hr;
  const std::u16string helpDir = HelpDirectory(path);
  if (PerUserRegistration()) {
    if (auto forUser =
            reinterpret_cast<RegisterTypeLibForUserFn>(OleAut32Export("RegisterTypeLibForUser"))) {
      return forUser(library.Get(), path.c_str(), helpDir.c_str());
    }
  }
  return RegisterTypeLib(library.Get(), path.c_str(), helpDir.c_str());
}

HRESULT CXELAddOnForIEModule::UnregisterTypeLibrary() {
  const std::u16string path = ModuleFileName();
  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLib(path.c_str(), library.Put());
  if (FAILED(hr)) return hr;
  TLIBATTR attributes;
  hr = library->GetLibAttr(&attributes);
  if (FAILED(hr)) return hr;
  if (PerUserRegistration()) {
    if (auto forUser = reinterpret_cast<UnRegisterTypeLibForUserFn>(
            OleAut32Export("UnRegisterTypeLibForUser"))) {
      return forUser(attributes.guid, attributes.wMajorVerNum, attributes.wMinorVerNum,
                     attributes.lcid, attributes.syskind);
    }
  }
  return UnRegisterTypeLib(attributes.guid, attributes.wMajorVerNum, attributes.wMinorVerNum,
                           attributes.lcid, attributes.syskind);
}

HRESULT CXELAddOnForIEModule::RegisterServer() {
  ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
  HRESULT hr = UpdateRegistryFromResource(IDR_XELADDONFORIE, true);
  for (const ObjectMapEntry& entry : g_objectMap) {
    if (FAILED(hr)) break;
    hr = UpdateRegistryFromResource(entry.registryScript, true);
    // The class declares no component categories.
  }
  if (SUCCEEDED(hr)) hr = RegisterTypeLibrary();
  return FAILED(hr) ? hr : S_OK;
}

// Removal goes through every step even when one fails, so that undoing a
// registration that stopped halfway (before its type library was
// registered, say) still takes away what the earlier steps wrote. The first
// failure is returned.
HRESULT CXELAddOnForIEModule::UnregisterServer() {
  ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
  HRESULT first = S_OK;
  auto note = [&first](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  for (const ObjectMapEntry& entry : g_objectMap) {
    note(UpdateRegistryFromResource(entry.registryScript, false));
  }
  note(UnregisterTypeLibrary());
  note(UpdateRegistryFromResource(IDR_XELADDONFORIE, false));
  return first;
}

bool IsUserCommandLine(const char16_t* commandLine) {
  if (commandLine == nullptr) return false;
  static constexpr char16_t kUser[] = u"user";
  for (int i = 0; i < 5; ++i) {
    char16_t c = commandLine[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kUser[i]) return false;
    if (c == u'\0') break;
  }
  return true;
}

namespace {

// Module load and unload. The module object is constructed before this
// (it is defined earlier in this file) and destroyed after it.
CXELAddOnForIEModule g_module;

class ModuleLifetime {
 public:
  ModuleLifetime() {
    log::AddOnEventReporter();  // registers the add-on's event source
    RegisterAddOnWindowMessages();
    sdk::SdkDllMgr();
    provider::ProvDllMgr();
    log::GlobalXelLog();
    SetComModuleLock(&g_module);
  }
  ~ModuleLifetime() {
    log::AddOnEventReporter().Close();
    SetComModuleLock(nullptr);
    for (ObjectMapEntry& entry : g_objectMap) {
      if (IClassFactory* factory = std::exchange(entry.cachedFactory, nullptr)) {
        factory->Release();
      }
    }
    g_module.ReleaseGlobalInterfaceTable();
  }
  ModuleLifetime(const ModuleLifetime&) = delete;
  ModuleLifetime& operator=(const ModuleLifetime&) = delete;
};

ModuleLifetime g_lifetime;

}  // namespace

CXELAddOnForIEModule& Module() { return g_module; }

}  // namespace xel::module

// ---------------------------------------------------------------------------
// Entry points

using xel::module::Module;
using namespace xel::platform;

#define XEL_EXPORT extern "C" __attribute__((visibility("default")))

XEL_EXPORT BOOL DllMain(HMODULE, DWORD reason, void*) {
  // Thread notifications are never delivered on this platform, so there is
  // nothing to disable.
  if (reason == DLL_PROCESS_ATTACH) return Module().Initialized() ? TRUE : FALSE;
  return TRUE;
}

XEL_EXPORT HRESULT DllCanUnloadNow() { return Module().DllCanUnloadNow(); }

XEL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return Module().DllGetClassObject(clsid, riid, object);
}

XEL_EXPORT HRESULT DllRegisterServer() { return Module().RegisterServer(); }

XEL_EXPORT HRESULT DllUnregisterServer() { return Module().UnregisterServer(); }

XEL_EXPORT HRESULT DllInstall(BOOL install, const char16_t* commandLine) {
  if (xel::module::IsUserCommandLine(commandLine)) Module().SetPerUserRegistration(true);
  if (!install) return DllUnregisterServer();
  const HRESULT hr = DllRegisterServer();
  if (FAILED(hr)) DllUnregisterServer();  // undo what the failed registration wrote
  return hr;
}
