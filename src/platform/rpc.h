// Remote procedure calls between processes of one user, over the session bus
// (the RPC runtime's named-pipe transport, "ncacn_np").
//
// An endpoint "\pipe\A\B\N" is the well-known bus name
// "com.korvane.XELAccess.A.B.EN" (a component that starts with a digit or a
// minus sign gets an "E" in front), owned by the process's one server
// connection without queueing: a name held by another process, or already by
// this one, is a duplicate endpoint. An interface is an object on that
// connection whose path carries its UUID and version, with one typed method per
// procedure; every endpoint of a process reaches the same interfaces.
//
// A dispatch thread reads the server connection (an sd-bus connection is not
// thread-safe: one mutex serialises every use of it). It unmarshals each call
// from the procedure's format, checks that the caller runs as the same user,
// and hands the call to a pool of RPC threads, several at once; the RPC
// thread replies when the procedure returns, which tells the client that the
// call completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace xel::platform {

using RPC_STATUS = long;

// RPC status codes (winerror.h numbering).
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
constexpr RPC_STATUS RPC_S_TIMEOUT = 1460;            // ERROR_TIMEOUT: no reply in time
constexpr RPC_STATUS RPC_S_NO_SESSION_BUS = 2250;     // ERROR_NOT_CONNECTED

constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;

// A short English text for a status, for messages to people.
std::string RpcStatusText(RPC_STATUS status);

// The format of one in-parameter.
enum class RpcType : std::uint8_t {
  Long,        // 32-bit signed (D-Bus "i")
  Char,        // 8-bit character (D-Bus "y")
  FixedBytes,  // byte array of exactly `size` elements, always sent whole (D-Bus "ay")
};
struct RpcParameter {
  RpcType type;
  std::uint32_t size = 0;  // FixedBytes only
};

// One unmarshalled in-parameter. `bytes` is valid while the routine runs.
struct RpcArgument {
  std::int32_t value = 0;  // Long, Char
  std::span<const std::uint8_t> bytes;
};

// A procedure's server routine: the arguments in the format's order.
using RpcServerRoutine = void (*)(std::span<const RpcArgument> arguments);

struct RpcProcedure {
  const char* method;  // the typed method's name on the bus
  std::span<const RpcParameter> parameters;
  RpcServerRoutine routine;  // may be null in a client's copy
};

// An interface: its UUID ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), version,
// the bus interface name of its methods and its procedures by number.
struct RpcInterface {
  const char* uuid;
  std::uint16_t majorVersion;
  std::uint16_t minorVersion;
  const char* busInterface;
  std::span<const RpcProcedure> procedures;
};

// The bus name of an endpoint, or empty when the endpoint cannot be one.
std::string RpcEndpointBusName(std::string_view endpoint);
// The object path of an interface.
std::string RpcInterfaceObjectPath(const RpcInterface& rpcInterface);

// ---- server ----------------------------------------------------------------

// Opens `endpoint` for "ncacn_np". RPC_S_DUPLICATE_ENDPOINT when the name is
// held by another process or already by this one; RPC_S_PROTSEQ_NOT_SUPPORTED
// for another protocol sequence; RPC_S_INVALID_ENDPOINT_FORMAT; otherwise
// RPC_S_CANT_CREATE_ENDPOINT (no session bus, the bus refused). A security
// descriptor is not supported (must be null): callers must run as this
// process's user, whatever it says.
RPC_STATUS RpcServerUseProtseqEpA(const char* protseq, unsigned maxCalls, const char* endpoint,
                                  const void* securityDescriptor);

// Makes the interface's procedures callable on every endpoint of the process.
// RPC_S_ALREADY_REGISTERED for an interface registered before.
RPC_STATUS RpcServerRegisterIf(const RpcInterface* rpcInterface, const void* managerType,
                               const void* entryPoints);

// Starts dispatching calls to at least `minThreads` and at most `maxCalls`
// concurrent RPC threads. Only the "don't wait" form is supported: `dontWait`
// must be non-zero. RPC_S_ALREADY_LISTENING after the first success.
RPC_STATUS RpcServerListen(unsigned minThreads, unsigned maxCalls, unsigned dontWait);

// ---- client ----------------------------------------------------------------

struct RpcBinding;
using RPC_BINDING_HANDLE = RpcBinding*;

// A binding to `endpoint` over `protseq` on this machine. Nothing is
// connected until the first call.
RPC_STATUS RpcBindingCreateA(const char* protseq, const char* endpoint,
                             RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);
// How long a call waits for its reply (default 30 s).
RPC_STATUS RpcBindingSetCallTimeout(RPC_BINDING_HANDLE binding, unsigned milliseconds);

// Calls procedure `procedure` of the interface with the arguments in the
// procedure's format; returns when the server routine has returned.
// RPC_S_SERVER_UNAVAILABLE when nobody serves the endpoint, RPC_S_TIMEOUT,
// RPC_S_UNKNOWN_IF, RPC_X_BAD_STUB_DATA (arguments that do not fit the
// format, on either side), RPC_S_ACCESS_DENIED, RPC_S_NO_SESSION_BUS.
// Calls on one binding are serialised.
RPC_STATUS RpcCall(RPC_BINDING_HANDLE binding, const RpcInterface& rpcInterface,
                   unsigned procedure, std::span<const RpcArgument> arguments);

}  // namespace xel::platform
