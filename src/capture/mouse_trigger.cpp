// The mouse trigger: its setting, the hook procedure and the watcher.
#include <cctype>
#include <string>
#include <system_error>
#include <thread>

#include "capture/capture.h"
#include "capture/internal.h"
#include "base/log.h"
#include "state/state.h"

namespace kelvo::capture {

using platform::App;
using platform::MouseButton;
using platform::MouseEvent;

namespace {

// Strips surrounding whitespace and upper-cases the token, so " ctrl " and "Ctrl" both become
// "CTRL" and the table match ignores case.
std::string trim_upper(std::string_view token) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!token.empty() && blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && blank(token.back())) token.remove_suffix(1);
  std::string out(token);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct Token {
  const char* name;
  std::uint32_t modifier;
  std::uint32_t button;
};
// Several spellings map to the same bits. A modifier entry has button 0 and a button entry has
// modifier 0, so one lookup serves both kinds.
constexpr Token MOUSE_HOTKEY_TOKENS[] = {
    {"CTRL", 1, 0},   {"CONTROL", 1, 0},     {"SHIFT", 2, 0},    {"ALT", 4, 0},
    {"MIDDLE", 0, 1}, {"MIDDLECLICK", 0, 1}, {"X1", 0, 2},       {"XBUTTON1", 0, 2},
    {"X2", 0, 3},     {"XBUTTON2", 0, 3},
};

}  // namespace

// Splits on '+', ORs in each token's modifier bit, and lets the last button token win, so "ctrl +
// shift+x1" gives modifiers 3 and button 2. An empty token, as from a trailing '+', fails as
// unknown. A text of modifiers only fails for want of a button, and empty text alone yields the
// off setting.
Result<MouseSetting> parse_mouse_hotkey(std::string_view text) {
  MouseSetting setting;
  if (text.empty()) return setting;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string token =
        trim_upper(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    const Token* found = nullptr;
    for (const Token& t : MOUSE_HOTKEY_TOKENS)
      if (token == t.name) found = &t;
    if (!found) return Result<MouseSetting>::fail("Unknown token in mouse hotkey: " + token);
    setting.modifiers |= found->modifier;
    if (found->button != 0) setting.button = found->button;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (setting.button == 0) return Result<MouseSetting>::fail("No mouse button specified");
  return setting;
}

// Both atomics are replaced only after parsing succeeds, so a bad text leaves the old setting in
// force. An empty text stores button 0, which the hook treats as off.
Result<std::string> register_mouse_hotkey(std::string_view hotkey) {
  auto setting = parse_mouse_hotkey(hotkey);
  if (!setting) return Result<std::string>::fail(setting.error());
  MOUSE_MODIFIERS.exchange(setting->modifiers);
  MOUSE_BUTTON.exchange(setting->button);
  if (hotkey.empty()) {
    log::info("Mouse hotkey cleared");
  } else {
    log::info("Mouse hotkey set: " + std::string(hotkey));
  }
  return std::string(hotkey);
}

std::uint32_t modifier_bits(const platform::Modifiers& held) {
  return (held.ctrl ? 1u : 0u) | (held.shift ? 2u : 0u) | (held.alt ? 4u : 0u);
}

// The held modifiers must equal the setting exactly: with the setting Ctrl+middle,
// Ctrl+Shift+middle does not match.
bool mouse_event_matches(const MouseEvent& event, const MouseSetting& setting,
                         const platform::Modifiers& held) {
  if (setting.button == 0 || !event.down) return false;
  if (static_cast<std::uint32_t>(event.button) != setting.button) return false;
  return modifier_bits(held) == setting.modifiers;
}

// Runs on the hook thread and only stores atomics, with the cheap checks coming before the desktop
// is asked for held modifiers. The watcher thread picks up the pending flag and opens the overlay.
void mouse_hook_proc(platform::Desktop& desktop, const MouseEvent& event) {
  const std::uint32_t button = MOUSE_BUTTON.load();
  if (button == 0 || TRIGGERS_HELD.load() || !event.down || static_cast<std::uint32_t>(event.button) != button) return;
  const MouseSetting setting{MOUSE_MODIFIERS.load(), button};
  if (!mouse_event_matches(event, setting, desktop.modifiers_down())) return;
  SOURCE_WINDOW.exchange(trigger_source(desktop, desktop.foreground_window()));
  SHORTCUT_TRIGGERED.exchange(true);
  MOUSE_TRIGGER_PENDING.exchange(true);
}

void run_mouse_hook(App& app) {
  auto hook = app.create_mouse_hook();
  if (!hook) {
    log::error("mouse hook: GetModuleHandleW failed");
    return;
  }
  if (Status installed = hook->install(); !installed) {
    log::error("mouse hook: SetWindowsHookExW failed: " + installed.error());
    return;
  }
  log::info("mouse hook: installed successfully");
  platform::Desktop& desktop = app.desktop();
  // Blocks until the hook ends, after which reset drops the hook before the log line.
  hook->run([&desktop](const MouseEvent& event) { mouse_hook_proc(desktop, event); });
  hook.reset();
  log::info("mouse hook: uninstalled");
}

// The exchange clears the flag as it reads it, so each pending trigger is announced once, and
// several presses between two passes collapse into one.
bool watch_mouse_trigger_once(App& app) {
  if (!MOUSE_TRIGGER_PENDING.exchange(false)) return false;
  hold_keys_for_overlay(app);
  OVERLAY_OPEN.exchange(true);
  if (auto overlay = app.window("overlay")) {
    (void)overlay->set_always_on_top(true);
    (void)overlay->show();
  }
  (void)app.emit("trigger-shortcut", "null");
  return true;
}

void watch_mouse_trigger(App& app, Sleeper& sleeper) {
  for (;;) {
    // A mouse trigger is thus announced up to about 50 ms after the click.
    sleeper.sleep_ms(50);
    watch_mouse_trigger_once(app);
  }
}

// Both threads are detached and hold a raw pointer to app, so app must outlive them for the life
// of the process.
Status start_mouse_trigger(App& app) {
  App* handle = &app;
  try {
    std::thread([handle] { run_mouse_hook(*handle); }).detach();
    std::thread([handle] { watch_mouse_trigger(*handle, real_sleeper()); }).detach();
  } catch (const std::system_error& e) {
    return Status::fail(std::string("cannot start a mouse-trigger thread: ") + e.what());
  }
  return Status::ok();
}

}  // namespace kelvo::capture
