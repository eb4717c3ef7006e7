#pragma once
// The pieces behind the commands in capture.h, with their waits and
// collaborators passed in, for the tests and the benchmark.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capture/waits.h"
#include "platform/platform.h"

namespace kelvo::capture {

Result<std::string> capture_selection(platform::App& app, Sleeper& sleeper);
Status paste_in_source(platform::App& app, Sleeper& sleeper);

// The window a trigger saves as the source: the foreground window, except
// that one of Kelvo's own windows in front of an open overlay (a second press
// on the menu or the result) keeps the source of the opening in progress.
platform::WindowId trigger_source(platform::Desktop& desktop, platform::WindowId foreground);

// Mouse trigger setting: modifiers Ctrl 1, Shift 2, Alt 4; button 0 none,
// 1 middle, 2 first extra, 3 second extra.
struct MouseSetting {
  std::uint32_t modifiers = 0;
  std::uint32_t button = 0;
  friend bool operator==(const MouseSetting&, const MouseSetting&) = default;
};
// Empty text is the "off" setting.
Result<MouseSetting> parse_mouse_hotkey(std::string_view text);
std::uint32_t modifier_bits(const platform::Modifiers& held);
bool mouse_event_matches(const platform::MouseEvent& event, const MouseSetting& setting,
                         const platform::Modifiers& held);

// Called for every mouse button event on the hook thread.
void mouse_hook_proc(platform::Desktop& desktop, const platform::MouseEvent& event);
// Body of the hook thread; returns when the hook cannot be installed or ends.
void run_mouse_hook(platform::App& app);
// One pass of the watcher after its sleep: true when it announced a trigger.
bool watch_mouse_trigger_once(platform::App& app);
// Body of the watcher thread; never returns.
[[noreturn]] void watch_mouse_trigger(platform::App& app, Sleeper& sleeper);

// The clipboard's forms besides text that the last capture set aside with
// StoredClipboard's text; null when it held text only.
std::shared_ptr<const platform::ClipboardContents> set_aside_contents();
// Writes text back, or every form of contents when it holds more than text
// (the text alone if offering them fails).
Status put_back_clipboard(platform::Clipboard& clipboard, const std::string& text,
                          std::shared_ptr<const platform::ClipboardContents> contents);

// Forgets the selection that the last capture left on the clipboard (the
// clipboard was written over by us since).
void forget_captured_selection();

// When the owner of the user's text did not answer the last capture: asks for
// the text to be written back once it answers, and is true.
bool restore_when_it_answers(platform::Clipboard& clipboard);
// The clipboard holds what the page wanted there: a late answer is only set aside.
void keep_clipboard_as_written();
// The last capture left the user's clipboard with its owner: nothing to restore.
bool clipboard_left_with_owner();
// Forgets what earlier captures set aside or left behind, as at the start.
void start_afresh();

}  // namespace kelvo::capture
