#pragma once
// Fake platform objects for the capture's portable tests. Every call they
// receive, every wait and every log line goes into one ordered trace.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/waits.h"
#include "platform/platform.h"

namespace kelvo::test {

using namespace kelvo::platform;

// Lines kelvo::log writes to standard output, as "INFO message".
class LogTap {
 public:
  LogTap();
  ~LogTap();
  std::vector<std::string> drain();

 private:
  bool on_ = false;
};

struct Trace {
  std::vector<std::string> lines;
  LogTap* logs = nullptr;
  void add(std::string line);
  void flush_logs();
};

// What the application in the source window does with copy keystrokes.
enum class SourceApp { CopiesOnCtrlC, CopiesOnlyOnCtrlInsert, CopiesNothing };

struct FakeSleeper final : kelvo::capture::Sleeper {
  explicit FakeSleeper(Trace& t) : trace(t) {}
  void sleep_ms(std::uint32_t ms) override;
  Trace& trace;
  std::uint64_t now_ms = 0;
};

// What the clipboard held besides its text, as read_all gives it.
struct FakeContents final : ClipboardContents {
  bool beyond_text() const override { return !forms.empty(); }
  const std::vector<std::string>& left_out() const override { return skipped; }
  std::optional<std::string> text;
  std::vector<std::string> forms;
  std::vector<std::string> skipped;
};

struct FakeClipboard final : Clipboard {
  explicit FakeClipboard(Trace& t) : trace(t) {}
  Result<std::string> read_text() override;
  Status write_text(std::string_view text) override;
  Result<std::shared_ptr<const ClipboardContents>> read_all(std::size_t max_bytes) override;
  Status write_all(std::shared_ptr<const ClipboardContents> contents) override;
  Result<std::string> read_selection_text() override;
  void hand_to_manager() override { trace.add("clipboard.hand_to_manager"); }
  Trace& trace;
  std::optional<std::string> selection;  // the selection proper's text
  std::optional<std::string> text;  // nullopt: no text (a picture, nothing)
  std::vector<std::string> forms;   // besides text: "image/png", "text/html"
  std::vector<std::string> too_big; // forms that read_all leaves out
  bool unreadable = false;
  bool unwritable = false;
  bool forms_unwritable = false;
  // The next copy arrives only at this read after the keystroke (0: at once).
  int copy_lands_at_read = 0;
  std::optional<std::string> landing;
};

struct FakeDesktop;

struct FakeKeyboard final : KeyboardSimulator {
  FakeKeyboard(FakeDesktop& d) : desktop(d) {}
  ~FakeKeyboard() override;
  Status press(Key key) override;
  Status release(Key key) override;
  Status click(Key key) override;
  Status send(const char* what, Key key);
  FakeDesktop& desktop;
  std::set<Key> down;
};

struct FakeDesktop final : Desktop {
  FakeDesktop(Trace& t, FakeClipboard& c) : trace(t), clipboard(c) {}
  WindowId foreground_window() override;
  void set_foreground_window(WindowId window) override;
  bool window_exists(WindowId window) override;
  bool is_own_window(WindowId window) override { return own.count(window) != 0; }
  Modifiers modifiers_down() override;
  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override;
  SelectionHolder selection_holder(WindowId window) override;
  bool is_terminal(WindowId window) override { return terminals.count(window) != 0; }

  Trace& trace;
  SelectionHolder holder = SelectionHolder::Nobody;  // as seen from the source window
  std::set<WindowId> terminals;
  FakeClipboard& clipboard;
  WindowId foreground = 0;
  std::set<WindowId> windows;
  std::set<WindowId> own;  // Kelvo's own windows
  bool refocus_works = true;
  int held_checks = 0;  // this many checks find held_kind held
  Modifiers held_kind{true, false, false};
  Modifiers held;       // for the mouse trigger
  bool keyboard_fails = false;
  std::string fail_key;  // "press Control", "click C", ... fails
  SourceApp source_app = SourceApp::CopiesOnCtrlC;
  std::string selection = "selected text";
  bool quiet = false;  // leave modifier checks out of the trace
};

struct FakeWindow final : Window {
  FakeWindow(Trace& t, std::string l) : trace(t), label_(std::move(l)) {}
  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override { return {}; }
  Status unminimize() override { return {}; }
  Status focus() override { return {}; }
  Status center() override { return {}; }
  Status set_size(std::uint32_t, std::uint32_t) override { return {}; }
  Status set_always_on_top(bool) override { return {}; }
  void on_close_requested(std::function<bool()>) override {}
  Trace& trace;
  std::string label_;
  bool show_fails = false;
};

// Accelerators "Mod+...+Key", modifiers in any case; refuses the keys in
// `taken`.
struct FakeHotkeys final : HotkeyService {
  explicit FakeHotkeys(Trace& t) : trace(t) {}
  Result<Shortcut> parse(std::string_view accelerator) override;
  Status register_shortcut(const Shortcut& shortcut) override;
  Status unregister_shortcut(const Shortcut& shortcut) override;
  static std::string name(const Shortcut& s);
  Trace& trace;
  std::set<std::string> taken;
  std::set<std::string> registered;
};

struct NoSecrets final : SecretStore {
  Result<std::string> protect(std::string_view) override { return Result<std::string>::fail("-"); }
  Result<std::string> unprotect(std::string_view) override { return Result<std::string>::fail("-"); }
};

// A hook whose installation fails with `error`, or that ends at once.
struct FakeMouseHook final : MouseHook {
  std::optional<std::string> error;
  Status install() override { return error ? Status::fail(*error) : Status::ok(); }
  void run(const std::function<void(const MouseEvent&)>&) override {}
};

struct FakeApp final : App {
  explicit FakeApp(Trace& t);
  std::shared_ptr<Window> window(std::string_view label) override;
  Status emit(std::string_view event, std::string_view json_payload) override;
  Clipboard& clipboard() override { return clip; }
  HotkeyService& hotkeys() override { return keys; }
  Desktop& desktop() override { return desk; }
  SecretStore& secrets() override { return secrets_; }
  std::unique_ptr<MouseHook> create_mouse_hook() override {
    if (!hook_error) return nullptr;
    auto hook = std::make_unique<FakeMouseHook>();
    hook->error = *hook_error;
    return hook;
  }
  std::optional<std::string> hook_error;  // nullopt: no hook at all
  Result<RgbaImage> decode_png(const std::uint8_t*, std::size_t) override {
    return Result<RgbaImage>::fail("-");
  }
  Status build_tray(const RgbaImage&, const std::vector<MenuItem>&, std::string_view,
                    std::function<void(const std::string&)>) override {
    return {};
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

  Trace& trace;
  FakeClipboard clip;
  FakeHotkeys keys;
  FakeDesktop desk;
  NoSecrets secrets_;
  std::shared_ptr<FakeWindow> overlay;
};

}  // namespace kelvo::test
