// Decoding of what arrives from other processes on the UI channel: the
// fields of a broadcast window message and what a listener splits out of
// them, procedure 2's array and length, and endpoint names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/rpc.h"
#include "uichannel/addon_interface.h"
#include "uichannel/message_decoding.h"
#include "uichannel/window_messages.h"

namespace {

namespace ui = xel::uichannel;

// Takes fixed-size fields from the front of the input.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint32_t U32() {
    std::uint32_t v = 0;
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(U32() & 0xFF); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The identifiers as a fresh table hands them out, without a registry.
  xel::platform::UINT next = xel::platform::kFirstRegisteredMessage;
  for (const ui::MessageName& row : ui::MessageNames()) *row.identifier = next++;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  switch (in.Byte() % 3) {
    case 0: {
      // A window message: identifier (often one of ours), fields, name.
      std::uint32_t id = in.U32();
      if (id & 0x80000000u) id = 0xC000 + (id % 24);
      const auto w = static_cast<std::int32_t>(in.U32());
      const auto l = static_cast<std::int32_t>(in.U32());
      const std::uint32_t pid = in.U32();
      const std::string_view name(reinterpret_cast<const char*>(in.data), in.size);
      xel::platform::WindowMessage message;
      if (!xel::platform::DecodeWindowMessage(id, name, w, l, pid, &message)) return 0;
      const ui::DecodedMessage decoded = ui::DecodeMessage(message);
      if (decoded.hasCookie && decoded.cookie != l) std::abort();
      if (decoded.hasEndpoint && decoded.index >= 0 && decoded.endpoint < 0 &&
          decoded.hasCookie) {
        std::abort();  // an offer's endpoint is 16 bits, never negative
      }
      volatile std::size_t sink = ui::DescribeMessage(decoded).size();
      (void)sink;
      return 0;
    }
    case 1: {
      // Procedure 2: a length and whatever array arrived.
      const auto length = static_cast<std::int32_t>(in.U32());
      const std::span<const std::uint8_t> array(in.data, in.size);
      const auto code = ui::SecurityCodeBytes(array, length);
      if (!code.empty() &&
          (code.data() != array.data() || code.size() > array.size() ||
           static_cast<std::int64_t>(code.size()) != length)) {
        std::abort();
      }
      volatile std::uint8_t sum = 0;
      for (std::uint8_t b : code) sum = static_cast<std::uint8_t>(sum + b);
      return 0;
    }
    default: {
      const std::string endpoint(reinterpret_cast<const char*>(in.data), in.size);
      const std::string bus = xel::platform::RpcEndpointBusName(endpoint);
      if (bus.size() > 255) std::abort();
      for (char c : bus) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) std::abort();
      }
      return 0;
    }
  }
}
