#pragma once
// Triggers, selection capture and paste-back: what the shell's run step,
// setup step and command dispatcher call.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kelvo::capture {

// Global hotkey handler (presses on the main thread; releases are ignored).
void on_global_shortcut(platform::App& app, const platform::Shortcut& shortcut,
                        platform::KeyState state);

// From a trigger until the overlay has the focus, the keys typed reach no
// window: the triggers hold them, show_overlay gives them to the overlay,
// hide_overlay drops them.
void hold_keys_for_overlay(platform::App& app);

// Commands. Errors are the display texts the page receives.
Result<std::string> register_hotkey(platform::App& app, std::string_view hotkey);
Result<std::string> register_mouse_hotkey(std::string_view hotkey);
// Holds both triggers while a recorder records: the hotkey's key is let go,
// so that the user can record the hotkey in force again, and neither trigger
// fires. Letting go takes the hotkey in force again.
Status hold_triggers(platform::App& app, bool hold);
// Ends a hold that the page which asked for it can no longer end (`why`
// says what happened); logged. Nothing when no hold is in force.
void end_trigger_hold(platform::App& app, const std::string& why);
Result<std::string> capture_selection_blocking(platform::App& app);  // blocking pool
Status paste_in_source_blocking(platform::App& app);                 // blocking pool
Status copy_to_clipboard(platform::App& app, std::string_view text);
void restore_clipboard(platform::App& app);
// On the main thread as the program ends, its event loop over: the user's
// text that a capture set aside and nothing put back is written back, and the
// clipboard goes to a clipboard manager where one runs.
void end_of_program(platform::App& app);

// Starts the mouse-hook thread and the watcher thread (both detached).
// A thread that cannot be started is an error: the program stops.
Status start_mouse_trigger(platform::App& app);

}  // namespace kelvo::capture
