// Placeholder input services until the X11 ones land: everything reports
// that it is not available.
#include "platform/linux/input_x11.h"

namespace kelvo::platform::linux_backend {
namespace {
const char* kNone = "not available";

struct NoClipboard : Clipboard {
  Result<std::string> read_text() override { return Result<std::string>::fail(kNone); }
  Status write_text(std::string_view) override { return Status::fail(kNone); }
};
struct NoDesktop : Desktop {
  WindowId foreground_window() override { return 0; }
  void set_foreground_window(WindowId) override {}
  bool window_exists(WindowId) override { return false; }
  Modifiers modifiers_down() override { return {}; }
  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override {
    return Result<std::unique_ptr<KeyboardSimulator>>::fail(kNone);
  }
};
struct NoHotkeys : HotkeyService {
  Result<Shortcut> parse(std::string_view) override { return Result<Shortcut>::fail(kNone); }
  Status register_shortcut(const Shortcut&) override { return Status::fail(kNone); }
  Status unregister_shortcut(const Shortcut&) override { return Status::fail(kNone); }
};
struct NoMouseHook : MouseHook {
  Status install() override { return Status::fail(kNone); }
  void run(const std::function<void(const MouseEvent&)>&) override {}
};
}  // namespace

std::unique_ptr<Clipboard> create_clipboard() { return std::make_unique<NoClipboard>(); }
std::unique_ptr<Desktop> create_desktop() { return std::make_unique<NoDesktop>(); }
std::unique_ptr<HotkeyService> create_hotkeys(std::function<void(const Shortcut&, KeyState)>) {
  return std::make_unique<NoHotkeys>();
}
std::unique_ptr<MouseHook> create_mouse_hook() { return std::make_unique<NoMouseHook>(); }

}  // namespace kelvo::platform::linux_backend
