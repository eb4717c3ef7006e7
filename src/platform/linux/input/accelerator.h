#pragma once
// Accelerator texts ("Ctrl+Shift+Alt+K", "Ctrl+Space", "Alt+F5", "Ctrl+!")
// to a modifier set and an X keysym.
#include <string_view>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

// Shortcut::key is the keysym, letters in lower case.
Result<Shortcut> parse_accelerator(std::string_view text);

}  // namespace kelvo::platform::linux_backend
