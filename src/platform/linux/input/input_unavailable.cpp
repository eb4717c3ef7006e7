// Input services for a process that has no X display.
#include "platform/linux/input/input_x11_display.h"

namespace kelvo::platform::linux_backend {
namespace {

// Stands in as the Desktop when no X display could be opened: the queries answer no window, no
// modifiers and no existence, and the keyboard simulator fails with the stored reason.
struct NoDesktop final : Desktop {
  explicit NoDesktop(std::string w) : why(std::move(w)) {}
  WindowId foreground_window() override { return 0; }
  void set_foreground_window(WindowId) override {}
  bool window_exists(WindowId) override { return false; }
  Modifiers modifiers_down() override { return {}; }
  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override {
    return Result<std::unique_ptr<KeyboardSimulator>>::fail(why);
  }
  std::string why_unavailable() const override { return why; }
  std::string why;
};

// Same for hotkeys: parsing, registering and unregistering each fail with the reason given at
// construction, so callers can show why.
struct NoHotkeys final : HotkeyService {
  explicit NoHotkeys(std::string w) : why(std::move(w)) {}
  Result<Shortcut> parse(std::string_view) override { return Result<Shortcut>::fail(why); }
  Status register_shortcut(const Shortcut&) override { return Status::fail(why); }
  Status unregister_shortcut(const Shortcut&) override { return Status::fail(why); }
  std::string why_unavailable() const override { return why; }
  std::string why;
};

}  // namespace

// Called by create_desktop when the connection fails; the reason is kept for why_unavailable.
std::unique_ptr<Desktop> unavailable_desktop(std::string why) {
  return std::make_unique<NoDesktop>(std::move(why));
}
std::unique_ptr<HotkeyService> unavailable_hotkeys(std::string why) {
  return std::make_unique<NoHotkeys>(std::move(why));
}

}  // namespace kelvo::platform::linux_backend
