/*
 * Answers the shell's events that are not commands. Tray ids either quit, open the main window on
 * a page, or copy the last result. A close request on "main" hides it, and a second start brings
 * it forward. Opening a page both stores the target in PENDING_NAV, which check_nav takes once,
 * and emits "navigate", so a page that misses the event can still collect it. check_storage
 * compares the data folder's free bytes with kDataDiskLow.
 */
#include "shell/handlers.h"

#include "base/log.h"
#include "state/state.h"

namespace kelvo::shell {

using platform::App;
using platform::Window;

namespace {

void open_main_on(App& app, const std::string& target) {
  PENDING_NAV().set(target);
  (void)app.emit("navigate", "\"" + target + "\"");
  if (auto main = app.window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->focus();
  }
}

void copy_last_result(App& app) {
  const std::string text = LAST_RESULT().get();
  // With no result kept yet, the clipboard is left as it is.
  if (text.empty()) return;
  const std::string chars = std::to_string(count_chars(text));
  // Report the copy only when it happened.
  if (Status written = app.clipboard().write_text(text); written)
    log::info("Copied last result (" + chars + " chars) to clipboard");
  else
    log::warn("Failed to copy last result (" + chars + " chars) to clipboard: " + written.error());
}

}  // namespace

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx), so "é" (0xC3 0xA9) counts once.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "quit") app.exit(0);
  else if (id == "settings") open_main_on(app, "settings");
  else if (id == "manage_prompts") open_main_on(app, "builder");
  else if (id == "copy_last") copy_last_result(app);
}

bool on_main_window_event(Window& main) {
  (void)main.hide();
  log::info("Main window close intercepted \u2192 hidden instead of destroyed");
  return true;
}

void install_main_window_handler(const std::shared_ptr<Window>& main) {
  main->on_close_requested([main] { return on_main_window_event(*main); });
}

void on_second_instance(App& app, std::vector<std::string>, std::string) {
  if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->focus();
  }
  log::info("Second instance detected \u2014 focused existing window");
}

std::string check_nav() { return PENDING_NAV().take(); }

Result<bool> check_storage(platform::App& app) {
  // Kept across calls: with 10 MiB free twice in a row only the first call warns, and a call
  // finding room in between arms the warning again.
  static bool said_full = false;
  auto free_bytes = app.data_folder_free_bytes();
  if (!free_bytes) return Result<bool>::fail("Cannot tell the free space of the data folder: " + free_bytes.error());
  const bool room = *free_bytes >= kDataDiskLow;
  if (!room && !said_full)
    log::warn("The disk of the data folder is full (" + std::to_string(*free_bytes) +
              " bytes free): changes may not be kept");
  said_full = !room;
  return room;
}

}  // namespace kelvo::shell
