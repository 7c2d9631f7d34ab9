/*
 * Reads the browser-helper-object registrations from the registry, then creates, attaches and
 * detaches them for one tab. ListHelperObjects walks each sub-key of the machine's helper-object
 * key, reads the key name as a GUID and, for a valid one, looks up that class's InprocServer32
 * values. TabHelperObjects::Attach creates each valid class in-process, hands it the browser with
 * SetSite and records failures by key name. Detach clears the sites in reverse order. Attach
 * refuses to run again until Detach has emptied the objects.
 */
#include "bholoader/helper_objects.h"

#include "platform/registry.h"
#include "platform/text.h"

namespace xel::bholoader {

using namespace platform;

namespace {

// Returns empty text for a missing value or for any type other than REG_SZ or REG_EXPAND_SZ; the
// raw data are read as little-endian UTF-16 bytes.
std::u16string TextValue(HKEY root, const std::u16string& key, std::u16string_view name) {
  RegValue value;
  if (RegGetValue(root, key, name, &value) != ERROR_SUCCESS) return {};
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return {};
  return BytesLEToUtf16(value.data.data(), value.data.size());
}

}  // namespace

std::vector<HelperObjectRegistration> ListHelperObjects() {
  std::vector<HelperObjectRegistration> found;
  std::vector<std::u16string> keys;
  if (RegListSubKeys(HKEY_LOCAL_MACHINE, kBrowserHelperObjectsKey, &keys) != ERROR_SUCCESS) {
    return found;
  }
  for (const std::u16string& keyName : keys) {
    HelperObjectRegistration entry;
    entry.keyName = keyName;
    const std::u16string key = std::u16string(kBrowserHelperObjectsKey) + u"\\" + keyName;
    entry.name = TextValue(HKEY_LOCAL_MACHINE, key, u"");
    RegValue noExplorer;
    if (RegGetValue(HKEY_LOCAL_MACHINE, key, u"NoExplorer", &noExplorer) == ERROR_SUCCESS &&
        noExplorer.type == REG_DWORD && noExplorer.data.size() == 4) {
      // Any non-zero byte of the four makes it true, so byte order plays no part. A value of
      // another type or size leaves it false.
      entry.noExplorer =
          (noExplorer.data[0] | noExplorer.data[1] | noExplorer.data[2] | noExplorer.data[3]) != 0;
    }
    entry.validClsid = GuidFromString(keyName, &entry.clsid);
    if (entry.validClsid) {
      const std::u16string server = u"CLSID\\" + GuidToString(entry.clsid) + u"\\InprocServer32";
      HKEY opened = nullptr;
      // The key is opened only to prove it exists and is closed at once; its values are then read
      // by path.
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, server, 0, KEY_READ, &opened) == ERROR_SUCCESS) {
        RegCloseKey(opened);
        entry.classRegistered = true;
        entry.modulePath = TextValue(HKEY_CLASSES_ROOT, server, u"");
        entry.threadingModel = TextValue(HKEY_CLASSES_ROOT, server, u"ThreadingModel");
      }
    }
    found.push_back(std::move(entry));
  }
  return found;
}

HRESULT TabHelperObjects::Attach(IWebBrowser2* browser) {
  if (browser == nullptr) return E_POINTER;
  // Keeps objects from being created twice for one tab. failures_ is cleared only after this check
  // passes.
  if (!objects_.empty()) return E_UNEXPECTED;
  failures_.clear();
  for (const HelperObjectRegistration& entry : ListHelperObjects()) {
    if (!entry.validClsid) {
      failures_.push_back({entry.keyName, CO_E_CLASSSTRING});
      continue;
    }
    ComPtr<IObjectWithSite> object;
    HRESULT hr = CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IObjectWithSite,
                                  object.PutVoid());
    if (SUCCEEDED(hr)) hr = object->SetSite(browser);
    if (FAILED(hr)) {
      failures_.push_back({entry.keyName, hr});
      continue;
    }
    objects_.push_back(std::move(object));
  }
  return S_OK;
}

void TabHelperObjects::Detach() {
  while (!objects_.empty()) {
    // The object is moved out and popped before SetSite(nullptr), so objects_ no longer holds it
    // during the call. It is released when `object` goes out of scope.
    ComPtr<IObjectWithSite> object = std::move(objects_.back());
    objects_.pop_back();
    object->SetSite(nullptr);
  }
}

}  // namespace xel::bholoader
