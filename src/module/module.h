// The module object of XELAddOnForIE.so: its lock count, the lazily created
// global interface table, the app ID and registration (machine-wide, or per
// user after DllInstall with "user"). One instance per loaded module.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/com.h"
#include "platform/com_registrar.h"

namespace xel::module {

class CXELAddOnForIEModule : public platform::ComModuleLock {
 public:
  CXELAddOnForIEModule();
  CXELAddOnForIEModule(const CXELAddOnForIEModule&) = delete;
  CXELAddOnForIEModule& operator=(const CXELAddOnForIEModule&) = delete;
  virtual ~CXELAddOnForIEModule();

  platform::LONG Lock() override;
  platform::LONG Unlock() override;
  platform::LONG GetLockCount() override;
  // The standard global interface table, created on first use and kept.
  virtual platform::HRESULT GetGITPtr(platform::IGlobalInterfaceTable** git);
  // "APPID" → the module's app ID.
  virtual platform::HRESULT AddCommonRGSReplacements(platform::Registrar* registrar);

  // Whether the module's own initialisation succeeded (DllMain fails the
  // load otherwise).
  bool Initialized() const { return initialized_; }
  void SetPerUserRegistration(bool perUser) { perUser_.store(perUser); }
  bool PerUserRegistration() const { return perUser_.load(); }

  platform::HRESULT DllCanUnloadNow();
  platform::HRESULT DllGetClassObject(platform::REFCLSID clsid, platform::REFIID riid,
                                      void** object);
  platform::HRESULT RegisterServer();
  platform::HRESULT UnregisterServer();
  // Runs registration script `id` in register or removal mode.
  platform::HRESULT UpdateRegistryFromResource(unsigned id, bool registering);
  // Drops the global interface table at unload.
  void ReleaseGlobalInterfaceTable();

 private:
  platform::HRESULT RegisterTypeLibrary();
  platform::HRESULT UnregisterTypeLibrary();

  std::atomic<platform::LONG> locks_{0};
  std::mutex mutex_;  // guards the lazy state below
  platform::ComPtr<platform::IGlobalInterfaceTable> git_;
  std::atomic<bool> perUser_{false};
  bool initialized_ = false;
};

CXELAddOnForIEModule& Module();

// DllInstall's test for per-user registration: the command line equals
// "user" without regard to case, compared over five characters with the
// terminating zero, so "USER" matches and "userx" or "use" do not.
bool IsUserCommandLine(const char16_t* commandLine);

}  // namespace xel::module
