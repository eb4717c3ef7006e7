#pragma once
// The one-time setup step run by the shell once the windows exist.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace kelvo::shell {

// What setup takes from outside the application handle.
struct SetupConfig {
  std::function<Status()> start_log;                          // registers the log facility
  std::function<Status(platform::App&)> start_mouse_trigger;  // hook and watcher threads
  // Ends the recorders' hold when the main window's page can no longer end it.
  std::function<void(platform::App&, const std::string& why)> end_trigger_hold;
  bool has_default_icon = false;                              // of the application context
  std::span<const std::uint8_t> tray_icon_png;
};

// The five tray items, in menu order.
std::vector<platform::MenuItem> tray_menu_items();

inline constexpr const char* kTrayTooltip = "Kelvo";
inline constexpr const char* kMissingIconError =
    "a default window icon must be set in the application configuration";
inline constexpr const char* kTrayIconError = "failed to load tray icon";
inline constexpr const char* kNoTrayWarning =
    "No tray to show Kelvo's icon in (no StatusNotifier host, no XEmbed tray): "
    "its window is shown now; start Kelvo again to open it later";

// An error ends the program (exit code 101).
Status setup_app(platform::App& app, const SetupConfig& config);

}  // namespace kelvo::shell
