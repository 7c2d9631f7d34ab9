/*
 * Connects event sources to sinks and delivers events. AtlAdvise and AtlUnadvise reach a source's
 * connection point through its IConnectionPointContainer. ConnectionPoint keeps each accepted
 * sink's IDispatch under a cookie, and Fire calls Invoke on each one with the arguments reversed
 * into DISPPARAMS order. DispEventSink is the receiving end: its Invoke finds the table entry for
 * its sink number and DISPID, converts each argument to the declared type and calls the handler
 * with the owner pointer. The sink keeps the cookie from Advise so that Unadvise can hand it back.
 */
#include "platform/com_events.h"

namespace xel::platform {

HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie) {
  // The sink is not checked here; the connection point's own Advise decides what a null sink
  // means.
  if (source == nullptr || cookie == nullptr) return E_INVALIDARG;
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
  if (FAILED(hr)) return hr;
  ComPtr<IConnectionPoint> point;
  // A source with no point for `iid` returns its container's failure unchanged, and nothing is
  // connected.
  hr = container->FindConnectionPoint(iid, point.Put());
  if (FAILED(hr)) return hr;
  return point->Advise(sink, cookie);
}

HRESULT AtlUnadvise(IUnknown* source, REFIID iid, DWORD cookie) {
  if (source == nullptr) return E_INVALIDARG;
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
  if (FAILED(hr)) return hr;
  ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(iid, point.Put());
  if (FAILED(hr)) return hr;
  return point->Unadvise(cookie);
}

// ---------------------------------------------------------------------------
// ConnectionPoint

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG ConnectionPoint::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  // The sink must answer the point's own interface; it is called through
  // IDispatch, which every dispatch interface derives from.
  ComPtr<IDispatch> dispatch;
  // Any failure of QueryInterface becomes CONNECT_E_CANNOTCONNECT, and nothing is stored.
  if (FAILED(sink->QueryInterface(iid_, dispatch.PutVoid()))) return CONNECT_E_CANNOTCONNECT;
  std::lock_guard lock(mutex_);
  // Cookies come from a counter that only goes up, so a removed cookie is not handed out again.
  // The first sink gets 1 and the second 2; after Unadvise(1), the next sink gets 3.
  const DWORD made = next_++;
  sinks_.emplace(made, std::move(dispatch));
  *cookie = made;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  // Declared before the lock guard so that it is destroyed after the guard, which means the sink's
  // Release never runs while mutex_ is held.
  ComPtr<IDispatch> released;  // released outside the lock
  std::lock_guard lock(mutex_);
  const auto it = sinks_.find(cookie);
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  released = std::move(it->second);
  sinks_.erase(it);
  return S_OK;
}

HRESULT ConnectionPoint::Fire(DISPID id, std::vector<VARIANT> argumentsInOrder) {
  std::vector<ComPtr<IDispatch>> sinks;
  {
    std::lock_guard lock(mutex_);
    // The snapshot holds its own references, so a sink that unadvises during the loop stays alive
    // until Fire returns.
    for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  }
  // DISPPARAMS carries the arguments last first.
  std::vector<VARIANT> reversed(argumentsInOrder.rbegin(), argumentsInOrder.rend());
  // Every sink gets the same reversed vector. Later sinks are still called after a failure; only
  // the first failing HRESULT is kept.
  HRESULT first = S_OK;
  for (const ComPtr<IDispatch>& sink : sinks) {
    DISPPARAMS params;
    params.rgvarg = reversed.empty() ? nullptr : reversed.data();
    params.cArgs = static_cast<UINT>(reversed.size());
    UINT argError = 0;
    // No result or exception information is requested, and the argument error position is dropped.
    const HRESULT hr = sink->Invoke(id, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                    nullptr, nullptr, &argError);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

size_t ConnectionPoint::ConnectionCount() {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

// ---------------------------------------------------------------------------
// DispEventSink

HRESULT DispEventSink::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == events_ || riid == IID_IDispatch || riid == IID_IUnknown) {
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT DispEventSink::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT DispEventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT DispEventSink::GetIDsOfNames(REFIID, const char16_t**, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}

HRESULT DispEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                              EXCEPINFO*, UINT* argError) {
  // Scans up to the terminating entry (null call) for the first line matching both this sink's
  // number and the DISPID; a null table counts as empty.
  const EventEntry* entry = table_;
  while (entry != nullptr && entry->call != nullptr &&
         (entry->sink != sinkId_ || entry->id != id)) {
    ++entry;
  }
  if (entry == nullptr || entry->call == nullptr) return S_OK;

  const UINT given = params != nullptr ? params->cArgs : 0;
  // The count is checked before named arguments, so a call with the wrong count and named
  // arguments reports DISP_E_BADPARAMCOUNT.
  if (given != entry->parameterCount) return DISP_E_BADPARAMCOUNT;
  if (params != nullptr && params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  if (given != 0 && params->rgvarg == nullptr) return E_INVALIDARG;

  std::vector<VARIANT> arguments(given);
  for (UINT i = 0; i < given; ++i) {
    // With three arguments, i = 0 reads rgvarg[2], the first declared parameter, and a mismatch
    // there puts 2 in argError.
    const UINT position = given - 1 - i;  // DISPPARAMS holds them last first
    if (FAILED(VariantChangeType(&arguments[i], &params->rgvarg[position], entry->parameters[i]))) {
      if (argError != nullptr) *argError = position;
      return DISP_E_TYPEMISMATCH;
    }
  }
  // The converted arguments live only for this call; the handler receives them in signature order.
  entry->call(owner_, arguments.data());
  return S_OK;
}

HRESULT DispEventSink::Advise(IUnknown* source) {
  DWORD cookie = 0;
  const HRESULT hr = AtlAdvise(source, static_cast<IDispatch*>(this), events_, &cookie);
  if (SUCCEEDED(hr)) cookie_ = cookie;
  return hr;
}

HRESULT DispEventSink::Unadvise(IUnknown* source) {
  const DWORD cookie = cookie_;
  // Cleared before the source is asked, so a second Unadvise answers CONNECT_E_NOCONNECTION at
  // once.
  cookie_ = kNotConnected;
  if (cookie == kNotConnected) return CONNECT_E_NOCONNECTION;
  return AtlUnadvise(source, events_, cookie);
}

}  // namespace xel::platform
