// The accelerator parser of the hotkey service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/input/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto shortcut =
      kelvo::platform::linux_backend::parse_accelerator({reinterpret_cast<const char*>(data), size});
  if (shortcut && shortcut->key == 0) __builtin_trap();
  return 0;
}
