#pragma once
// Fakes of the platform seam for the portable tests. Each call they receive
// goes into one journal, in call order, so a test can check sequences; what
// they answer is scripted in their public fields.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kelvo::test {

using namespace kelvo::platform;

// Where the journal takes log lines from, to keep them in order with the calls.
class LogSource {
 public:
  virtual ~LogSource() = default;
  // The lines written since the last drain, as "LEVEL message".
  virtual std::vector<std::string> drain() = 0;
};

// Callable from any thread: the dispatcher's workers call the fakes too.
class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  void clear();
  // Takes in what `logs` caught so far, as "log LEVEL message".
  void flush_logs();

  LogSource* logs = nullptr;

 private:
  void flush_logs_locked();
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Operation names listed in `failing` fail with "<op> failed".
class FakeWindow : public Window {
 public:
  FakeWindow(std::string label, Journal& j) : journal(j), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override { return op("unminimize"); }
  Status focus() override { return op("focus"); }
  Status center() override { return op("center"); }
  Status set_size(std::uint32_t w, std::uint32_t h) override;
  Status set_always_on_top(bool on) override;
  void on_close_requested(std::function<bool()> handler) override;
  void on_page_away(std::function<void(const std::string&)> handler) override;

  Journal& journal;
  std::vector<std::string> failing;
  std::function<bool()> close_handler;
  std::function<void(const std::string&)> away_handler;
  std::atomic<int> shows{0};  // read while another thread shows it
  bool visible = false;
  bool always_on_top = true;
  std::uint32_t width = 420, height = 520;

 private:
  Status op(const std::string& entry, const std::string& name = {});
  std::string label_;
};

// What the clipboard held besides its text, as read_all gives it.
struct FakeContents final : ClipboardContents {
  bool beyond_text() const override { return !forms.empty(); }
  const std::vector<std::string>& left_out() const override { return skipped; }
  std::optional<std::string> text;
  std::vector<std::string> forms;
  std::vector<std::string> skipped;
};

class FakeClipboard : public Clipboard {
 public:
  explicit FakeClipboard(Journal& j) : journal(j) {}
  Result<std::string> read_text() override;
  Status write_text(std::string_view text) override;
  Result<std::shared_ptr<const ClipboardContents>> read_all(std::size_t max_bytes) override;
  Status write_all(std::shared_ptr<const ClipboardContents> contents) override;
  Result<std::string> read_selection_text() override;
  void hand_to_manager() override { journal.add("clipboard.hand_to_manager"); }

  Journal& journal;
  std::optional<std::string> selection;  // the selection proper's text
  std::optional<std::string> text;       // nullopt: no text (a picture, nothing)
  std::vector<std::string> forms;        // besides text: "image/png", "text/html"
  std::vector<std::string> too_big;      // forms that read_all leaves out
  bool unreadable = false;
  bool unwritable = false;
  bool forms_unwritable = false;
  // The next copy arrives only at this read after the keystroke (0: at once).
  int copy_lands_at_read = 0;
  std::optional<std::string> landing;
};

// Accelerators "Mod+...+Key", modifiers in any case; refuses the keys in
// `taken`. A service that could not start fails every parse with `parse_error`.
class FakeHotkeys : public HotkeyService {
 public:
  explicit FakeHotkeys(Journal& j) : journal(j) {}
  Result<Shortcut> parse(std::string_view accelerator) override;
  Status register_shortcut(const Shortcut& shortcut) override;
  Status unregister_shortcut(const Shortcut& shortcut) override;
  std::string why_unavailable() const override { return unavailable; }
  static std::string name(const Shortcut& s);

  Journal& journal;
  std::set<std::string> taken;
  std::set<std::string> registered;
  std::optional<std::string> parse_error;
  std::string unavailable;
};

// What the application in the source window does with copy keystrokes.
enum class SourceApp { CopiesOnCtrlC, CopiesOnlyOnCtrlInsert, CopiesNothing };

class FakeDesktop;

// Keys go to the desktop's foreground window, whose application copies its
// selection or pastes as `source_app` says.
class FakeKeyboard : public KeyboardSimulator {
 public:
  explicit FakeKeyboard(FakeDesktop& d) : desktop(d) {}
  ~FakeKeyboard() override;
  Status press(Key key) override;
  Status release(Key key) override;
  Status click(Key key) override;

  FakeDesktop& desktop;
  std::set<Key> down;

 private:
  Status send(const char* what, Key key);
};

class FakeDesktop : public Desktop {
 public:
  FakeDesktop(Journal& j, FakeClipboard& c) : journal(j), clipboard(c) {}
  WindowId foreground_window() override;
  void set_foreground_window(WindowId window) override;
  bool window_exists(WindowId window) override;
  bool is_own_window(WindowId window) override { return own.count(window) != 0; }
  SelectionHolder selection_holder(WindowId window) override;
  bool is_terminal(WindowId window) override { return terminals.count(window) != 0; }
  Modifiers modifiers_down() override;
  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override;
  std::string why_unavailable() const override { return unavailable; }

  Journal& journal;
  FakeClipboard& clipboard;
  SelectionHolder holder = SelectionHolder::Nobody;  // as seen from the source window
  std::set<WindowId> terminals;
  WindowId foreground = 0;
  std::set<WindowId> windows;
  std::set<WindowId> own;  // Kelvo's own windows
  bool refocus_works = true;
  int held_checks = 0;  // this many checks find held_kind held
  Modifiers held_kind{true, false, false};
  Modifiers held;  // for the mouse trigger
  bool keyboard_fails = false;
  std::string fail_key;  // "press Control", "click C", ... fails
  SourceApp source_app = SourceApp::CopiesOnCtrlC;
  std::string selection = "selected text";
  bool quiet = false;  // leave modifier checks out of the journal
  std::string unavailable;
};

// "protected(x)" and back; unprotecting anything else fails.
class FakeSecrets : public SecretStore {
 public:
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view blob) override;
};

// A hook whose installation fails with `error`, or that ends at once.
struct FakeMouseHook final : MouseHook {
  std::optional<std::string> error;
  Status install() override { return error ? Status::fail(*error) : Status::ok(); }
  void run(const std::function<void(const MouseEvent&)>&) override {}
};

class FakeApp : public App {
  std::unique_ptr<Journal> own_journal_;  // first: the members below use it

 public:
  FakeApp();
  // Journals into a journal kept by the test, which may outlive this app.
  explicit FakeApp(Journal& journal);

  FakeWindow& add_window(const std::string& label);
  FakeWindow& fake_window(const std::string& label) {
    return static_cast<FakeWindow&>(*windows.at(label));
  }

  std::shared_ptr<Window> window(std::string_view label) override;
  Status emit(std::string_view event, std::string_view payload) override;
  Clipboard& clipboard() override { return clip; }
  HotkeyService& hotkeys() override { return keys; }
  Desktop& desktop() override { return desk; }
  SecretStore& secrets() override { return secret_store; }
  // Null without `hook_error`: no hook at all.
  std::unique_ptr<MouseHook> create_mouse_hook() override;
  Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) override;
  Status build_tray(const RgbaImage& icon, const std::vector<MenuItem>& menu,
                    std::string_view tooltip,
                    std::function<void(const std::string&)> on_menu) override;
  Result<std::uint64_t> data_folder_free_bytes() override { return free_bytes; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int code) override;

  Journal& journal;
  std::map<std::string, std::shared_ptr<Window>> windows;
  FakeClipboard clip;
  FakeHotkeys keys;
  FakeDesktop desk;
  FakeSecrets secret_store;
  std::optional<std::string> hook_error;
  bool fail_emit = false, fail_decode = false, fail_tray = false;
  Result<std::uint64_t> free_bytes = std::uint64_t(1) << 30;
  std::optional<int> exit_code;
  std::optional<RgbaImage> tray_icon;
  std::vector<MenuItem> tray_menu;
  std::string tray_tooltip;
  std::function<void(const std::string&)> tray_handler;
};

// A page call; the answer may come from any thread.
class FakeCall : public Call {
 public:
  FakeCall(std::string command, std::string args, std::string window = "overlay")
      : command_(std::move(command)), args_(std::move(args)), window_(std::move(window)) {}
  const std::string& command() const override { return command_; }
  const std::string& args_json() const override { return args_; }
  const std::string& window_label() const override { return window_; }
  void resolve(std::string v) override { answer("ok", std::move(v)); }
  void reject(std::string e) override { answer("err", std::move(e)); }

  int answers() const;
  bool answered() const { return answers() > 0; }
  // Waits for the first answer (a few seconds at most).
  bool wait() const;
  bool ok() const;
  std::string text() const;

 private:
  void answer(const char* kind, std::string text);
  std::string command_, args_, window_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
  std::string kind_, text_;
};

// Records what the run step hands over, in order.
class FakeBuilder : public ShellBuilder {
 public:
  void single_instance(std::string id, SecondInstanceHandler h) override;
  void clipboard() override;
  void command_handler(CommandHandler h) override;
  void global_hotkeys(HotkeyHandler h) override;
  void launch_at_login(std::vector<std::string> args) override;
  void setup(SetupStep step) override;
  // Hands the context to `on_run` (where its type is complete) and answers `result`.
  Result<int> run(std::unique_ptr<config::AppContext> context) override;

  std::vector<std::string> log;
  SecondInstanceHandler on_second;
  CommandHandler dispatch;
  HotkeyHandler on_hotkey;
  SetupStep setup_step;
  std::function<void(std::unique_ptr<config::AppContext>&)> on_run;
  Result<int> result = 0;
};

}  // namespace kelvo::test
