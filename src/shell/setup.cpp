#include "shell/setup.h"

#include "shell/handlers.h"
#include "base/log.h"
#include "state/state.h"

namespace kelvo::shell {

using platform::App;

std::vector<platform::MenuItem> tray_menu_items() {
  return {
      {"manage_prompts", "Manage Prompts", true},
      {"settings", "Settings", true},
      {"copy_last", "Copy Last Result", true},
      {"sep", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500", false},
      {"quit", "Exit", true},
  };
}

namespace {

void register_default_hotkey(App& app) {
  auto& service = app.hotkeys();
  if (const std::string why = service.why_unavailable(); !why.empty()) {
    // Not a fault of the text: say why there is no hotkey service at all.
    log::error("Global hotkeys are unavailable: " + why);
    CURRENT_HOTKEY().set("");
    return;
  }
  auto shortcut = service.parse(DEFAULT_HOTKEY);
  if (!shortcut) {
    log::error("Failed to parse shortcut string");
    // Nothing is in force, so asking for this text later must really register it.
    CURRENT_HOTKEY().set("");
    return;
  }
  if (Status s = service.register_shortcut(*shortcut); !s) {
    log::error("Failed to register shortcut: " + s.error());
    CURRENT_HOTKEY().set("");
    return;
  }
  log::info("Shortcut Ctrl+Shift+Alt+K registered successfully");
}

}  // namespace

Status setup_app(App& app, const SetupConfig& config) {
  if (Status s = config.start_log(); !s) return s;

  if (app.window("overlay")) log::info("Overlay window found at startup");
  else log::warn("Overlay window NOT found at startup");

  if (auto main = app.window("main")) {
    log::info("Main window found at startup");
    install_main_window_handler(main);
    // Only the main page's recorders hold the triggers: a hold must not
    // outlive that page, nor the window it records in.
    if (config.end_trigger_hold)
      main->on_page_away([&app, end = config.end_trigger_hold](const std::string& why) { end(app, why); });
  }

  register_default_hotkey(app);
  // Said in the log at once; the pages ask again before each Save.
  (void)check_storage(app);
  if (const std::string why = app.desktop().why_unavailable(); !why.empty())
    log::error("Capture and paste-back are unavailable: " + why);

  if (Status s = config.start_mouse_trigger(app); !s) return s;

  if (!config.has_default_icon) return Status::fail(kMissingIconError);

  auto icon = app.decode_png(config.tray_icon_png.data(), config.tray_icon_png.size());
  if (!icon) return Status::fail(kTrayIconError);

  if (Status s = app.build_tray(*icon, tray_menu_items(), kTrayTooltip,
                                [&app](const std::string& id) { on_tray_menu_event(app, id); });
      !s)
    return s;
  if (!app.tray_shown()) {
    // Nothing would show Kelvo at all: open its window this once.
    log::warn(kNoTrayWarning);
    if (auto main = app.window("main")) {
      (void)main->show();
      (void)main->focus();
    }
  }
  return Status::ok();
}

}  // namespace kelvo::shell
