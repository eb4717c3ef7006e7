#pragma once
// The portable half of the run step: the services handed to the shell in
// their order, and the start-up thread with its large stack.
#include <cstddef>
#include <functional>

#include "platform/platform.h"
#include "state/state.h"

namespace kelvo::shell {

inline constexpr const char* kAppId = "com.kelvo.app";
inline constexpr const char* kAutostartArg = "--autostarted";
inline constexpr std::size_t kStartupStackBytes = 8388608;
inline constexpr const char* kStartupThreadName = "gen-app-context";
inline constexpr const char* kThreadStartError = "unable to create thread with 8MiB stack";
inline constexpr int kExitFailure = 101;

struct ShellParts {
  platform::SecondInstanceHandler on_second_instance;
  platform::CommandHandler dispatch;
  platform::HotkeyHandler on_hotkey;
  platform::SetupStep setup;
};

// Registers, in this order: the single-instance guard, the clipboard, the
// stored clipboard record, the command handler, the global hotkeys, launch
// at login with "--autostarted", and the setup step.
void register_services(platform::ShellBuilder& builder, StoredClipboard& stored, ShellParts parts);

// Runs fn on a new named thread with a stack of stack_bytes and waits for
// its end. Fails only when the thread cannot be started; what fn throws is
// thrown again here.
Status run_on_thread_with_stack(const char* name, std::size_t stack_bytes, std::function<void()> fn);

}  // namespace kelvo::shell
