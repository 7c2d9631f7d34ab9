// Registered window messages and their broadcast to the user's desktop
// (RegisterWindowMessageW, BroadcastSystemMessageW), and a receiving side for
// the programs that listen.
//
// Identifiers come from an atom table in the user's registry hive: the same
// name (compared without case) gives the same identifier, 0xC000-0xFFFF, in
// every process of the user. A broadcast is the D-Bus signal
//
//   path /com/korvane/XELAccess/Desktop
//   interface com.korvane.XELAccess.Desktop1, member WindowMessage
//   body (u identifier, s name, i wParam, i lParam, u sender's process ID)
//
// on the user's session bus. Receivers drop the signals of their own process;
// a broadcast without BSF_IGNORECURRENTTASK reaches this process's receivers
// directly instead. Without a session bus a broadcast is dropped (noted once
// on the debugger output).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace xel::platform {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

// BroadcastSystemMessageW flags.
constexpr DWORD BSF_QUERY = 0x01;
constexpr DWORD BSF_IGNORECURRENTTASK = 0x02;
constexpr DWORD BSF_FLUSHDISK = 0x04;
constexpr DWORD BSF_NOHANG = 0x08;
constexpr DWORD BSF_POSTMESSAGE = 0x10;
constexpr DWORD BSF_FORCEIFHUNG = 0x20;
// Recipients (every kind reaches the same listeners here).
constexpr DWORD BSM_ALLCOMPONENTS = 0x00;
constexpr DWORD BSM_APPLICATIONS = 0x08;

// Registered message identifiers lie in this range.
constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;

constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;

// The identifier of a message name, or 0 with the last error set
// (ERROR_INVALID_PARAMETER for a null, empty or over-long name; the
// registry's error when the table cannot be written).
UINT RegisterWindowMessageW(const char16_t* name);

// The name this process registered for an identifier; empty when none.
std::u16string RegisteredMessageName(UINT message);

// Posts a message to every listener of the user's session. wParam and lParam
// travel as signed 32-bit values (their low 32 bits). Returns a positive
// value when the message was sent; -1 with the last error set when it could
// not be (ERROR_NOT_CONNECTED: no session bus; ERROR_INVALID_PARAMETER:
// message 0). Queries (BSF_QUERY) are not supported: every message is posted.
long BroadcastSystemMessageW(DWORD flags, DWORD* recipients, UINT message, WPARAM wParam,
                             LPARAM lParam);

// One message as a receiver gets it.
struct WindowMessage {
  UINT identifier = 0;
  std::u16string name;
  std::int32_t wParam = 0;
  std::int32_t lParam = 0;
  // The process ID the sender put in the message (its own word for it).
  DWORD senderProcessId = 0;
  // The sender's connection as the bus names it (set by the bus, not by the
  // sender); empty for a message of this process.
  std::string senderBusName;
};

// Checks the fields of a received broadcast and fills `message`. False for
// fields that are no usable message: identifier 0, a name that is not
// UTF-8 or longer than 255 units, sender process ID 0.
[[nodiscard]] bool DecodeWindowMessage(std::uint32_t identifier, std::string_view nameUtf8,
                                       std::int32_t wParam, std::int32_t lParam,
                                       std::uint32_t senderProcessId, WindowMessage* message);

// Receives the broadcasts of other processes of the session, in the order
// they were sent. One object per listening thread.
class WindowMessageReceiver {
 public:
  WindowMessageReceiver();
  ~WindowMessageReceiver();
  WindowMessageReceiver(const WindowMessageReceiver&) = delete;
  WindowMessageReceiver& operator=(const WindowMessageReceiver&) = delete;

  // Connects to the session bus and subscribes. ERROR_NOT_CONNECTED when
  // there is no session bus. Messages broadcast after Open returns arrive.
  [[nodiscard]] DWORD Open();

  // Waits up to `timeoutMs` (negative: without limit) for the next message.
  // ERROR_SUCCESS with the message; WAIT_TIMEOUT; ERROR_OPERATION_ABORTED
  // after Interrupt; ERROR_NOT_CONNECTED when the bus connection is lost.
  [[nodiscard]] DWORD Receive(int timeoutMs, WindowMessage* message);

  // Makes the current or next Receive return ERROR_OPERATION_ABORTED. Safe
  // to call from a signal handler and from any thread.
  void Interrupt();

  // The process that holds `busName` on the session bus (a connection's
  // unique name, such as a message's sender, or a well-known name), as the
  // bus reports it: the process cannot claim another's. 0 when nobody holds
  // the name or there is no bus; this process's own ID for an empty name
  // (a message of this process). On the receiving thread only.
  DWORD BusNameProcessId(const std::string& busName);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace xel::platform
