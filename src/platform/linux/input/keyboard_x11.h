#pragma once
// Synthetic key events through XTest, on a connection of the simulator's own.
#include <memory>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

Result<std::unique_ptr<KeyboardSimulator>> create_xtest_keyboard();

}  // namespace kelvo::platform::linux_backend
