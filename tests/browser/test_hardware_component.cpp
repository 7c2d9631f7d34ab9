// A test stand-in for the hardware OTP component's COM class: an in-process
// server whose object answers IXelHardwareOtp. Its code is "24" followed by
// the last four digits of the lengths of the private ID and the store text,
// so a test sees that both reached it.
#include <cstdio>
#include <string>

#include "browser/security_code.h"
#include "platform/com.h"

namespace {

using namespace xel::platform;
using xel::browser::IXelHardwareOtp;

// Reference-counted object that hands out the same pointer for IUnknown, IDispatch and
// IXelHardwareOtp. The private destructor means only Release can delete it, when the count reaches
// zero.
class Component final : public IXelHardwareOtp {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IXelHardwareOtp::kIid) {
      *object = static_cast<IXelHardwareOtp*>(this);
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
  // The dispatch side reports no type information and finds no members, so the code can only be
  // reached through the interface's own methods.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const char16_t**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT GetVersion(BSTR* version) override {
    *version = u"test";
    return S_OK;
  }
  HRESULT GenerateOTP(const BSTR& user, const BSTR& privateId, const BSTR& storeText,
                      BSTR* code) override {
    // Six characters: "24", then privateId length mod 100 and storeText length mod 100, two digits
    // each. For example, "PRIVATE-7" (9) with a 48-unit text gives "240948". The mod keeps every
    // field at two digits, so exactly six characters are copied out.
    if (user != u"XELUser" || code == nullptr) return E_INVALIDARG;
    char text[16];
    std::snprintf(text, sizeof text, "24%02zu%02zu", privateId.size() % 100,
                  storeText.size() % 100);
    code->assign(text, text + 6);
    return S_OK;
  }

 private:
  ~Component() = default;
  RefCount refs_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static that lives as long as the library, so its counts are constants and
  // QueryInterface takes no reference.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The AddRef, QueryInterface, Release sequence leaves the caller holding the only reference on
    // success. If the interface is refused, the count drops back to zero and the object is
    // deleted.
    Component* made = new Component;
    made->AddRef();
    const HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** object) {
  static Factory factory;
  if (object == nullptr) return E_POINTER;
  // Only this class ID is served; every other ID gets a null object and CLASS_E_CLASSNOTAVAILABLE.
  if (clsid != xel::browser::CLSID_XelHardwareOtp) {
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return factory.QueryInterface(riid, object);
}
