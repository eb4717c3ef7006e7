#pragma once
// Kelvo's own commands, with the real bodies behind them.
#include "shell/commands.h"

namespace kelvo::shell {

// Adding a command: one registration here, and its body.
Registry kelvo_commands();

}  // namespace kelvo::shell
