// Connection points and dispatch event sinks.
//
// A source of events (a host's browser) offers IConnectionPointContainer;
// ConnectionPoint is a ready-made point for one dispatch interface that
// hands out cookies and fires events through each sink's IDispatch::Invoke.
//
// DispEventSink is the receiving side, as an object embeds it: it answers
// its dispatch interface, IDispatch and IUnknown, resolves incoming DISPIDs
// through an event table and calls the handler with the arguments converted
// to the declared parameter types. Its lifetime is its owner's (AddRef and
// Release do not count), so a connection never keeps the owner alive; the
// owner disconnects before it goes.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/com.h"

namespace xel::platform {

struct IConnectionPoint : IUnknown {
  static constexpr IID kIid = MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // CONNECT_E_CANNOTCONNECT when the sink does not answer the interface.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  // CONNECT_E_NOCONNECTION for a cookie that is not connected.
  virtual HRESULT Unadvise(DWORD cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr IID kIid = MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIid;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIid;

// Connects `sink` to the connection point for `iid` of `source` (through
// its IConnectionPointContainer), as AtlAdvise.
HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie);
HRESULT AtlUnadvise(IUnknown* source, REFIID iid, DWORD cookie);

// A connection point for one dispatch interface, for hosts that fire events.
// Cookies count up from 1; safe from any thread. Create it with `new` and
// hand out references; it deletes itself with its last reference.
class ConnectionPoint final : public IConnectionPoint {
 public:
  explicit ConnectionPoint(REFIID iid) : iid_(iid) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  // Calls Invoke on every connected sink (outside the lock, so a sink may
  // disconnect from within its handler). The first failure, or S_OK.
  HRESULT Fire(DISPID id, std::vector<VARIANT> argumentsInOrder);
  size_t ConnectionCount();

 private:
  ~ConnectionPoint() = default;
  RefCount refs_;
  IID iid_;
  std::mutex mutex_;
  DWORD next_ = 1;
  std::map<DWORD, ComPtr<IDispatch>> sinks_;
};

// One line of an object's event table: the sink it belongs to (an object may
// embed several, each with its own number), the event's DISPID, the declared
// parameter types in the order of the event's signature, and `call`, which
// receives the converted arguments in that order. A table ends with an entry
// whose `call` is null.
struct EventEntry {
  UINT sink = 0;
  DISPID id = 0;
  const VARTYPE* parameters = nullptr;
  UINT parameterCount = 0;
  void (*call)(void* owner, VARIANT* arguments) = nullptr;
};

class DispEventSink final : public IDispatch {
 public:
  // The cookie while not connected.
  static constexpr DWORD kNotConnected = 0xFEFEFEFE;

  DispEventSink(UINT sinkId, REFIID events, const EventEntry* table, void* owner)
      : sinkId_(sinkId), events_(events), table_(table), owner_(owner) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, const char16_t** names, UINT count, LCID lcid,
                        DISPID* ids) override;
  // An event the table does not list is accepted and ignored (S_OK). A
  // listed one needs exactly its parameters (DISP_E_BADPARAMCOUNT), no named
  // arguments (DISP_E_NONAMEDARGS) and convertible types
  // (DISP_E_TYPEMISMATCH, with the argument's position in `argError`).
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;

  // Connects to / disconnects from `source`'s connection point for the
  // sink's interface, keeping the cookie. Unadvise returns the cookie to
  // kNotConnected whatever the source answers.
  HRESULT Advise(IUnknown* source);
  HRESULT Unadvise(IUnknown* source);
  DWORD Cookie() const { return cookie_; }
  bool Connected() const { return cookie_ != kNotConnected; }

 private:
  UINT sinkId_;
  IID events_;
  const EventEntry* table_;
  void* owner_;
  DWORD cookie_ = kNotConnected;
};

}  // namespace xel::platform
