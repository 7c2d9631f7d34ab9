// A test component: the plumbing of an object that receives a tab's
// DWebBrowserEvents2 events (interface lookup, reference count, no type
// information), so that a test's sink only says what it does with a
// DocumentComplete. Sinks are made with new and live as long as their
// references.
#pragma once

#include <string>

#include "platform/browser.h"
#include "platform/com.h"

namespace xel::test {

class BrowserEventsSink : public platform::IDispatch {
 public:
  platform::HRESULT QueryInterface(platform::REFIID riid, void** object) override {
    if (riid == platform::IID_IUnknown || riid == platform::IID_IDispatch ||
        riid == platform::DIID_DWebBrowserEvents2) {
      *object = static_cast<platform::IDispatch*>(this);
      AddRef();
      return platform::S_OK;
    }
    *object = nullptr;
    return platform::E_NOINTERFACE;
  }
  platform::ULONG AddRef() override { return refs_.Add(); }
  platform::ULONG Release() override {
    const platform::ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  platform::HRESULT GetTypeInfoCount(platform::UINT* count) override {
    *count = 0;
    return platform::S_OK;
  }
  platform::HRESULT GetTypeInfo(platform::UINT, platform::LCID, platform::ITypeInfo**) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT GetIDsOfNames(platform::REFIID, const char16_t**, platform::UINT,
                                  platform::LCID, platform::DISPID*) override {
    return platform::E_NOTIMPL;
  }
  // Hands DocumentComplete to DocumentComplete() with the event's object
  // (the tab's browser for the top document, another object for a frame);
  // every other event is answered S_OK and left alone.
  platform::HRESULT Invoke(platform::DISPID id, platform::REFIID, platform::LCID, platform::WORD,
                           platform::DISPPARAMS* params, platform::VARIANT*, platform::EXCEPINFO*,
                           platform::UINT*) override {
    if (id != platform::DISPID_DOCUMENTCOMPLETE || params->cArgs != 2) return platform::S_OK;
    DocumentComplete(params->rgvarg[1].pdispVal);  // arguments last first
    return platform::S_OK;
  }

 protected:
  virtual ~BrowserEventsSink() = default;
  virtual void DocumentComplete(platform::IDispatch* object) = 0;

 private:
  platform::RefCount refs_;
};

// The input element's value set to `value`; E_POINTER without an element,
// E_NOINTERFACE when it is no input.
inline platform::HRESULT PutValue(platform::IHTMLElement* element, const std::u16string& value) {
  if (element == nullptr) return platform::E_POINTER;
  platform::ComPtr<platform::IHTMLInputElement> input;
  if (element->QueryInterface(platform::IID_IHTMLInputElement, input.PutVoid()) != platform::S_OK) {
    return platform::E_NOINTERFACE;
  }
  return input->put_value(value);
}

}  // namespace xel::test
