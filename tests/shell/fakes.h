#pragma once
// Fake platform objects for the shell's portable tests. Every operation is
// recorded in one journal, in call order, so tests can check sequences.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "state/state.h"

namespace kelvo::test {

using namespace kelvo::platform;

// Each member function takes the mutex, because answers to page calls, and the window or clipboard
// operations they set off, may arrive on other threads.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so a test can compare it while other threads keep adding
  // entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Operation names listed in `failing` fail with "<op> failed".
class FakeWindow : public Window {
 public:
  // The label prefixes every journal entry, e.g. a window made with "main" records "main.show";
  // only a reference to the journal is kept, so the journal must outlive the window.
  FakeWindow(std::string label, Journal& journal) : label_(std::move(label)), journal_(journal) {}
  const std::string& label() const override { return label_; }
  // The visibility is set before the failure check, so a show made to fail still leaves visible
  // true.
  Status show() override { visible = true; return op("show"); }
  Status hide() override { visible = false; return op("hide"); }
  Status unminimize() override { return op("unminimize"); }
  Status focus() override { return op("focus"); }
  Status center() override { return op("center"); }
  // The journal entry carries the size, e.g. "set_size 420x428", but failing is matched against
  // the bare name "set_size", so a test can make the call fail without knowing the size.
  Status set_size(std::uint32_t w, std::uint32_t h) override {
    width = w;
    height = h;
    return op("set_size " + std::to_string(w) + "x" + std::to_string(h), "set_size");
  }
  Status set_always_on_top(bool on) override {
    always_on_top = on;
    return op(std::string("set_always_on_top ") + (on ? "true" : "false"), "set_always_on_top");
  }
  // The handler is only stored; a test fires a close by calling close_handler itself and then
  // checks what it returns.
  void on_close_requested(std::function<bool()> handler) override {
    journal_.add(label_ + ".on_close_requested");
    close_handler = std::move(handler);
  }

  void on_page_away(std::function<void(const std::string&)> handler) override {
    journal_.add(label_ + ".on_page_away");
    away_handler = std::move(handler);
  }

  // Bare operation names, such as "show" or "set_size", whose calls return "<name> failed".
  std::vector<std::string> failing;
  std::function<bool()> close_handler;
  std::function<void(const std::string&)> away_handler;
  bool visible = false;
  // Initial state is hidden, on top and 420 by 520; the setters update these fields even when the
  // call is made to fail.
  bool always_on_top = true;
  std::uint32_t width = 420, height = 520;

 private:
  // Journals "label.entry" first, then looks up `name`, or `entry` when `name` is empty, in
  // failing; the entry is recorded whether or not the call fails.
  Status op(const std::string& entry, const std::string& name = {}) {
    journal_.add(label_ + "." + entry);
    const std::string& key = name.empty() ? entry : name;
    for (const auto& f : failing)
      if (f == key) return Status::fail(key + " failed");
    return Status::ok();
  }
  std::string label_;
  Journal& journal_;
};

// An empty text counts as no text, so read_text fails until a test or a successful write puts
// something there.
class FakeClipboard : public Clipboard {
 public:
  explicit FakeClipboard(Journal& j) : journal_(j) {}
  Result<std::string> read_text() override {
    if (text.empty()) return Result<std::string>::fail("no text");
    return text;
  }
  // The attempt is journaled with its text before fail_writes is checked, and a failed write
  // leaves `text` unchanged.
  Status write_text(std::string_view t) override {
    journal_.add("clipboard.write " + std::string(t));
    if (fail_writes) return Status::fail("clipboard is busy");
    text = std::string(t);
    return Status::ok();
  }
  std::string text;
  bool fail_writes = false;

 private:
  Journal& journal_;
};

// parse answers the same Ctrl+Shift+Alt+K shortcut for any input unless parse_error is set,
// register fails with register_error when it is set, unregister always succeeds, and every call is
// journaled.
class FakeHotkeys : public HotkeyService {
 public:
  explicit FakeHotkeys(Journal& j) : journal_(j) {}
  Result<Shortcut> parse(std::string_view a) override {
    journal_.add("hotkeys.parse " + std::string(a));
    if (parse_error) return Result<Shortcut>::fail(*parse_error);
    return Shortcut{kCtrl | kShift | kAlt, 'K'};
  }
  Status register_shortcut(const Shortcut&) override {
    journal_.add("hotkeys.register");
    if (register_error) return Status::fail(*register_error);
    return Status::ok();
  }
  Status unregister_shortcut(const Shortcut&) override {
    journal_.add("hotkeys.unregister");
    return Status::ok();
  }
  std::string why_unavailable() const override { return unavailable; }
  std::optional<std::string> parse_error, register_error;
  std::string unavailable;

 private:
  Journal& journal_;
};

// A desktop with no windows and no keyboard: the foreground is id 0, no window exists, no
// modifiers are down, setting the foreground does nothing and create_keyboard always fails.
class FakeDesktop : public Desktop {
 public:
  WindowId foreground_window() override { return 0; }
  void set_foreground_window(WindowId) override {}
  bool window_exists(WindowId) override { return false; }
  Modifiers modifiers_down() override { return {}; }
  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override {
    return Result<std::unique_ptr<KeyboardSimulator>>::fail("no keyboard");
  }
  std::string why_unavailable() const override { return unavailable; }
  std::string unavailable;
};

// "protected(x)" and back; unprotecting anything else fails.
class FakeSecrets : public SecretStore {
 public:
  // Never fails: "ab" becomes "protected(ab)".
  Result<std::string> protect(std::string_view plain) override {
    return "protected(" + std::string(plain) + ")";
  }
  // Checks the prefix and the closing bracket, then drops the 10 characters of "protected(" and
  // the final ")": "protected(ab)" has 13 characters, so substr(10, 2) gives "ab". An empty blob
  // fails the prefix check before back() is reached.
  Result<std::string> unprotect(std::string_view blob) override {
    std::string b(blob);
    if (b.rfind("protected(", 0) != 0 || b.back() != ')')
      return Result<std::string>::fail("not a protected text");
    return b.substr(10, b.size() - 11);
  }
};

class FakeApp : public App {
 public:
  // The clipboard and hotkeys fakes take the journal member by reference; it is declared before
  // them and so is built first.
  FakeApp() : clipboard_(journal), hotkeys_(journal) {}

  // Stores the window under its label, replacing any earlier one, and returns it so the test can
  // set failing or other fields.
  FakeWindow& add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label, journal);
    windows[label] = w;
    return *w;
  }
  // Every lookup is journaled, found or not, so a test sees that the code asked for a window even
  // when it is missing; a missing label gives nullptr.
  std::shared_ptr<Window> window(std::string_view label) override {
    journal.add("app.window " + std::string(label));
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  Status emit(std::string_view event, std::string_view payload) override {
    journal.add("app.emit " + std::string(event) + " " + std::string(payload));
    if (fail_emit) return Status::fail("emit failed");
    return Status::ok();
  }
  Clipboard& clipboard() override { return clipboard_; }
  HotkeyService& hotkeys() override { return hotkeys_; }
  Desktop& desktop() override { return desktop_; }
  SecretStore& secrets() override { return secrets_; }
  std::unique_ptr<MouseHook> create_mouse_hook() override { return nullptr; }
  // Journals the byte count, then fails on fail_decode or null data; otherwise it returns a blank
  // 32 by 32 RGBA image (4 bytes per pixel) whatever the bytes were.
  Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) override {
    journal.add("app.decode_png " + std::to_string(size));
    if (fail_decode || !data) return Result<RgbaImage>::fail("not a PNG");
    return RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  }
  // Stores the icon, menu, tooltip and handler before checking fail_tray, so a test can inspect
  // them and call tray_handler even after a failed build.
  Status build_tray(const RgbaImage& icon, const std::vector<MenuItem>& menu,
                    std::string_view tooltip,
                    std::function<void(const std::string&)> on_menu) override {
    journal.add("app.build_tray");
    tray_icon = icon;
    tray_menu = menu;
    tray_tooltip = std::string(tooltip);
    tray_handler = std::move(on_menu);
    if (fail_tray) return Status::fail("no tray");
    return Status::ok();
  }
  // Runs the function at once on the calling thread, so work posted to the main thread is done
  // before the poster goes on.
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Records the code instead of ending the process; exit_code stays empty until exit is called.
  void exit(int code) override {
    journal.add("app.exit " + std::to_string(code));
    exit_code = code;
  }

  // Valid only for windows added through add_window; `at` throws std::out_of_range for an unknown
  // label.
  FakeWindow& fake_window(const std::string& label) {
    return static_cast<FakeWindow&>(*windows.at(label));
  }

  Journal journal;
  std::map<std::string, std::shared_ptr<Window>> windows;
  FakeClipboard clipboard_;
  FakeHotkeys hotkeys_;
  FakeDesktop desktop_;
  FakeSecrets secrets_;
  bool fail_emit = false, fail_decode = false, fail_tray = false;
  // One GiB free by default; tests assign a number or a failure to drive the shell's free-space
  // check.
  Result<std::uint64_t> free_bytes = std::uint64_t(1) << 30;
  Result<std::uint64_t> data_folder_free_bytes() override { return free_bytes; }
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

  int answers() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool answered() const { return answers() > 0; }
  // Waits for the first answer (a few seconds at most).
  bool wait() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ > 0; });
  }
  bool ok() const {
    std::lock_guard lock(mu_);
    return kind_ == "ok";
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Counts every answer but keeps only the first kind and text, so a second resolve or reject
  // shows in answers() without changing ok() or text(); waiters are notified after the lock is
  // released.
  void answer(const char* kind, std::string text) {
    {
      std::lock_guard lock(mu_);
      if (count_++ == 0) {
        kind_ = kind;
        text_ = std::move(text);
      }
    }
    cv_.notify_all();
  }
  std::string command_, args_, window_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
  std::string kind_, text_;
};

// Records what the run step hands over, in order.
class FakeBuilder : public ShellBuilder {
 public:
  // Logs the id and whether a handler came with it, e.g. "single_instance com.kelvo.app handler".
  void single_instance(std::string id, SecondInstanceHandler h) override {
    log.push_back("single_instance " + id + (h ? " handler" : ""));
    on_second = std::move(h);
  }
  // Appends " stored" when stored_clipboard() is true at that moment, so the log shows where among
  // the steps that state was set.
  void clipboard() override {
    log.push_back(std::string("clipboard") + (stored_clipboard() ? " stored" : ""));
  }
  void command_handler(CommandHandler h) override {
    log.push_back(std::string("command_handler") + (stored_clipboard() ? " stored" : ""));
    dispatch = std::move(h);
  }
  void global_hotkeys(HotkeyHandler h) override {
    log.push_back("global_hotkeys");
    on_hotkey = std::move(h);
  }
  void launch_at_login(std::vector<std::string> args) override {
    std::string line = "launch_at_login";
    for (auto& a : args) line += " " + a;
    log.push_back(line);
  }
  void setup(SetupStep step) override {
    log.push_back("setup");
    setup_step = std::move(step);
  }
  // Hands the record to `on_run` (where the type is complete) and answers `result`.
  Result<int> run(std::unique_ptr<config::AppContext> context) override {
    log.push_back("run");
    if (on_run) on_run(context);
    return result;
  }

  std::vector<std::string> log;
  SecondInstanceHandler on_second;
  CommandHandler dispatch;
  HotkeyHandler on_hotkey;
  SetupStep setup_step;
  std::function<void(std::unique_ptr<config::AppContext>&)> on_run;
  // Success with exit code 0 unless a test sets another result.
  Result<int> result = 0;
};

}  // namespace kelvo::test
