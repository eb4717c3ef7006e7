// The mouse-trigger parser: a text is a trigger with a button, the empty text
// (none), or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto setting = kelvo::capture::parse_mouse_hotkey(text);
  if (setting && setting->button == 0 && !text.empty()) __builtin_trap();
  if (setting && setting->modifiers > 7) __builtin_trap();
  return 0;
}
