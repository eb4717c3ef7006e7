// The keyboard trigger and the hotkey change.
#include <optional>
#include <string>
#include <utility>

#include "capture/capture.h"
#include "capture/internal.h"
#include "base/log.h"
#include "state/state.h"

namespace kelvo::capture {

using platform::App;
using platform::KeyState;
using platform::Shortcut;

platform::WindowId trigger_source(platform::Desktop& desktop, platform::WindowId foreground) {
  if (foreground != 0 && OVERLAY_OPEN.load() && desktop.is_own_window(foreground))
    return SOURCE_WINDOW.load();
  return foreground;
}

namespace {
// Past the longest capture (5.3 s) and the page's own steps.
constexpr std::uint32_t kHoldKeysMs = 10000;
}  // namespace

void hold_keys_for_overlay(App& app) {
  if (!app.desktop().hold_keys(kHoldKeysMs))
    log::warn("The keyboard could not be held: keys typed before the overlay has the focus go to the source window");
}

void on_global_shortcut(App& app, const Shortcut&, KeyState state) {
  if (state == KeyState::Released || TRIGGERS_HELD.load()) return;
  platform::Desktop& desktop = app.desktop();
  const platform::WindowId foreground = desktop.foreground_window();
  const platform::WindowId window = trigger_source(desktop, foreground);
  SOURCE_WINDOW.exchange(window);
  if (window == foreground) {
    log::info("Shortcut pressed - saved source window " + std::to_string(window));
  } else {
    log::info("Shortcut pressed - kept source window " + std::to_string(window) +
              " (Kelvo's window " + std::to_string(foreground) + " is in front)");
  }
  hold_keys_for_overlay(app);
  SHORTCUT_TRIGGERED.exchange(true);
  OVERLAY_OPEN.exchange(true);
  // Above from the start: the capture may bring the source window forward.
  if (auto overlay = app.window("overlay")) {
    (void)overlay->set_always_on_top(true);
    (void)overlay->show();
  }
  (void)app.emit("trigger-shortcut", "null");
}

Result<std::string> register_hotkey(App& app, std::string_view hotkey) {
  auto& service = app.hotkeys();
  const std::string text(hotkey);
  auto wanted = service.parse(hotkey);
  if (!wanted) return Result<std::string>::fail("Invalid shortcut '" + text + "': " + wanted.error());

  TextStore& current = CURRENT_HOTKEY();
  std::lock_guard lock(current.mutex());
  std::string& current_text = current.text_locked();
  if (current_text == text) return current_text;

  // An empty text means no hotkey is in force: nothing to unregister.
  std::optional<Shortcut> old;
  if (!current_text.empty()) {
    if (auto parsed = service.parse(current_text)) old = *parsed;
  }
  if (old) (void)service.unregister_shortcut(*old);
  Status registered = service.register_shortcut(*wanted);
  if (!registered) {
    // Put the old hotkey back rather than leave the user with none. If even
    // that fails, forget its text so that asking for it again really registers.
    if (old && !service.register_shortcut(*old)) {
      log::warn("Hotkey '" + current_text + "' could not be registered again");
      current_text.clear();
    }
    // The page only tells its console: the log says why there is no new hotkey.
    const std::string why = "Failed to register '" + text + "': " + registered.error();
    log::warn(why);
    return Result<std::string>::fail(why);
  }
  const std::string previous = current_text;
  current_text = text;
  log::info("Hotkey changed: " + previous + " \u2192 " + text);
  return text;
}

Status hold_triggers(App& app, bool hold) {
  auto& service = app.hotkeys();
  TextStore& current = CURRENT_HOTKEY();
  std::lock_guard lock(current.mutex());
  if (TRIGGERS_HELD.exchange(hold) == hold) return Status::ok();
  std::string& text = current.text_locked();
  auto shortcut = text.empty() ? Result<Shortcut>::fail("") : service.parse(text);
  if (!shortcut) return Status::ok();
  if (hold) {
    (void)service.unregister_shortcut(*shortcut);
    return Status::ok();
  }
  if (Status again = service.register_shortcut(*shortcut); !again) {
    // Taken meanwhile: no hotkey is in force, so asking for it again must register it.
    const std::string lost = std::exchange(text, {});
    log::warn("Hotkey '" + lost + "' could not be registered again");
    return Status::fail("Failed to register '" + lost + "': " + again.error());
  }
  return Status::ok();
}

void end_trigger_hold(App& app, const std::string& why) {
  if (!TRIGGERS_HELD.load()) return;
  (void)hold_triggers(app, false);  // a hotkey taken meanwhile is logged there
  log::info("Trigger hold ended: " + why);
}

}  // namespace kelvo::capture
