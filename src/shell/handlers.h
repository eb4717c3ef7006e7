#pragma once
// The tray menu, the close request on "main", the second start, and the
// navigation request that the main page collects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kelvo::shell {

// Ids: quit, settings, manage_prompts, copy_last; any other id does nothing.
void on_tray_menu_event(platform::App& app, const std::string& id);

// Makes a close request on `main` hide it instead; the handler keeps its own
// handle of the window.
void install_main_window_handler(const std::shared_ptr<platform::Window>& main);
// A close request on "main": hides the window and keeps it open (true).
bool on_main_window_event(platform::Window& main);

void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

// The pending page ("settings" or "builder"), taken; empty when none.
std::string check_nav();

// Below this many free bytes the data folder's disk counts as full: page
// storage then takes writes it cannot keep past a restart.
inline constexpr std::uint64_t kDataDiskLow = std::uint64_t(16) << 20;
// Whether the data folder's disk has room (false: full). Logs a warning each
// time it is found full after having had room; fails when it cannot be told.
Result<bool> check_storage(platform::App& app);

// Unicode scalar values of a UTF-8 text.
std::size_t count_chars(std::string_view utf8);

}  // namespace kelvo::shell
