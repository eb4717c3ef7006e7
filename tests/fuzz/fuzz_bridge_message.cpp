// The bridge's reader of what a page posts. Whatever it accepts, the bridge can
// write its arguments out again for the command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/bridge/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const auto message =
      kelvo::platform::linux_backend::read_bridge_message({reinterpret_cast<const char*>(data), size});
  if (message) {
    if (!message->args.is_object()) __builtin_trap();
    (void)message->args.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return 0;
}
