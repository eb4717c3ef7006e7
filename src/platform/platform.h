#pragma once
// The seam between Kelvo's portable code and the operating system. The portable
// code sees only these interfaces; one backend implements them per platform
// (linux/ today). Every operation reports success or an error's display text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::config {
struct AppContext;
}

namespace kelvo::platform {

// A top-level window of any application on the desktop; 0 means none.
using WindowId = std::uint64_t;

// ---------------------------------------------------------------------------
// Input: clipboard, global hotkey, key state, simulated keys, mouse hook.

// Everything the clipboard offered at one moment (its forms: text, rich
// text, an image), held in the backend's own form.
class ClipboardContents {
 public:
  virtual ~ClipboardContents() = default;
  // It holds a form besides plain text: writing its text back would lose it.
  virtual bool beyond_text() const = 0;
  // The forms not kept because they would have passed the size bound.
  virtual const std::vector<std::string>& left_out() const = 0;
};

// What one read of the clipboard's text found. An owner that did not answer
// in time has not said that it holds no text.
enum class TextFound { Text, NoText, NoAnswer };
struct ClipboardText {
  TextFound found = TextFound::NoText;
  std::string text;  // when found is Text
};
// What an owner that did not answer in time answered after all: its text, or
// nothing (it held none, or never answered). Called once, on the UI thread.
using LateText = std::function<void(std::optional<std::string>)>;

// Who holds the selection proper, as seen from one window.
enum class SelectionHolder { Nobody, WindowsOwnClient, AnotherClient };

// The clipboard, mostly as plain text. Callable from any thread; off the UI
// thread the call is carried to it and waited for, with a timeout.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Fails also when the clipboard holds no text.
  virtual Result<std::string> read_text() = 0;
  virtual Status write_text(std::string_view text) = 0;
  // As read_text, telling "no text" from "no answer"; after no answer, `late`
  // gets what the owner that was asked answers later.
  virtual ClipboardText read_text_or_late(LateText late) {
    (void)late;
    auto read = read_text();
    if (!read) return {TextFound::NoText, {}};
    return {TextFound::Text, std::move(*read)};
  }
  // Moves each time the clipboard is taken (by another program, or anew by
  // its owner); 0 where that cannot be seen.
  virtual std::uint64_t owner_changes() { return 0; }
  // Every form the clipboard offers, with at most max_bytes of data in all;
  // a form that would pass the bound is left out. The data of a clipboard
  // that holds text only is not read. Fails when nothing answered.
  virtual Result<std::shared_ptr<const ClipboardContents>> read_all(std::size_t max_bytes) {
    (void)max_bytes;
    return Result<std::shared_ptr<const ClipboardContents>>::fail("not supported");
  }
  // Offers every form of contents again (from read_all of this clipboard).
  virtual Status write_all(std::shared_ptr<const ClipboardContents> contents) {
    (void)contents;
    return Status::fail("not supported");
  }
  // The text of the selection proper (X11's PRIMARY): what is selected now in
  // the application that holds it. Fails when none holds it or it has no text.
  virtual Result<std::string> read_selection_text() {
    return Result<std::string>::fail("not supported");
  }
  // The selection proper as one window sees it, read in one go where the
  // toolkit lives: who holds it and, when the window's own application does,
  // its text and then the clipboard's text. Null where the backend cannot.
  struct SourceSelection {
    SelectionHolder holder = SelectionHolder::Nobody;
    std::optional<std::string> text;  // the selection's text, when it has some
    std::optional<ClipboardText> clipboard;  // read only after a selection with text
  };
  virtual std::optional<SourceSelection> read_source_selection(WindowId window) {
    (void)window;
    return std::nullopt;
  }
  // Before the program ends: hands what this program offers on the clipboard
  // to a clipboard manager, where one runs, so that it outlives the program.
  virtual void hand_to_manager() {}
};

enum Modifier : std::uint32_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

// A parsed accelerator. `key` is the backend's own key code.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class KeyState { Pressed, Released };

// Global hotkeys. Registration happens on the main thread; presses are
// reported to the handler given at creation, on the main thread.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  virtual Result<Shortcut> parse(std::string_view accelerator) = 0;
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
  // Why the service could not start; empty while it works.
  virtual std::string why_unavailable() const { return {}; }
};

enum class Key { Control, Shift, Alt, Meta, C, V, Insert };

// A key's name as messages give it.
constexpr const char* key_name(Key key) {
  switch (key) {
    case Key::Control: return "Control";
    case Key::Shift: return "Shift";
    case Key::Alt: return "Alt";
    case Key::Meta: return "Meta";
    case Key::C: return "C";
    case Key::V: return "V";
    case Key::Insert: return "Insert";
  }
  return "?";
}

// Synthetic key events to whatever window has the focus. Destroying it
// releases every key it pressed and did not release.
class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  virtual Status press(Key key) = 0;
  virtual Status release(Key key) = 0;
  virtual Status click(Key key) = 0;
};

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

// The desktop shared with every other application.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual WindowId foreground_window() = 0;
  // Brings the window to the front and gives it the focus; best effort.
  virtual void set_foreground_window(WindowId window) = 0;
  virtual bool window_exists(WindowId window) = 0;
  // Whether the window is one of this program's own. Callable from any
  // thread, the mouse hook's included: it takes no lock and makes no request.
  virtual bool is_own_window(WindowId window) {
    (void)window;
    return false;
  }
  // Whether the window's own application holds the selection proper.
  virtual SelectionHolder selection_holder(WindowId window) {
    (void)window;
    return SelectionHolder::Nobody;
  }
  // A terminal emulator's window: Ctrl+C there interrupts the running job and
  // Ctrl+Insert types an escape sequence, so no copy keystroke may go there.
  virtual bool is_terminal(WindowId window) {
    (void)window;
    return false;
  }
  // From a trigger until the overlay has the focus: every key typed is kept
  // from every window, for at most for_ms (then dropped). False when the
  // keyboard could not be held; true also where nothing needs holding.
  virtual bool hold_keys(std::uint32_t for_ms) {
    (void)for_ms;
    return true;
  }
  // While let through, keys sent reach the focused window (the copy keystroke).
  virtual void let_keys_through(bool through) { (void)through; }
  // Once one of this program's windows has the focus, within within_ms, lets
  // the keyboard go and types there the keys held; else drops them. done gets
  // whether they were given and how many presses there were, on a thread of
  // the backend's. Nothing held: done(true, 0) at once.
  virtual void give_held_keys(std::uint32_t within_ms, std::function<void(bool, std::size_t)> done) {
    (void)within_ms;
    if (done) done(true, 0);
  }
  // Lets the keyboard go; the keys held are dropped.
  virtual void drop_held_keys() {}
  // Physical state of Ctrl, Shift and Alt right now.
  virtual Modifiers modifiers_down() = 0;
  virtual Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() = 0;
  // Why the service could not start; empty while it works.
  virtual std::string why_unavailable() const { return {}; }
};

enum class MouseButton : std::uint32_t { Other = 0, Middle = 1, X1 = 2, X2 = 3 };

struct MouseEvent {
  bool down = false;  // button press (true) or release
  MouseButton button = MouseButton::Other;
};

// A passive listener of every mouse button event of the desktop; it never
// swallows an event. Lives on the thread that calls install() and run().
class MouseHook {
 public:
  virtual ~MouseHook() = default;
  virtual Status install() = 0;
  // Calls proc for each button event until the listener ends.
  virtual void run(const std::function<void(const MouseEvent&)>& proc) = 0;
};

// ---------------------------------------------------------------------------
// Shell: windows, events, tray, secrets, the application handle.

// One of Kelvo's labelled windows. Callable from any thread; off the main
// thread the operation is carried to the main thread and waited for.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status focus() = 0;
  virtual Status center() = 0;
  virtual Status set_size(std::uint32_t width, std::uint32_t height) = 0;  // logical pixels
  virtual Status set_always_on_top(bool on) = 0;
  // Called on the main thread when the user asks to close the window.
  // Returning true keeps it open.
  virtual void on_close_requested(std::function<bool()> handler) = 0;
  // Called on the main thread, with what happened ("the main window was
  // hidden"), when the window is hidden or closed, or its page is gone: loaded
  // anew, or its web process lost. What the page asked for may end then.
  virtual void on_page_away(std::function<void(const std::string& why)> handler) { (void)handler; }
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Per-user data protection for the stored API keys.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::string> protect(std::string_view plain) = 0;
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// The application handle given to handlers and commands.
class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;  // null when none
  // Sends an event with a JSON payload to every window. Any thread.
  virtual Status emit(std::string_view event, std::string_view json_payload) = 0;
  virtual Clipboard& clipboard() = 0;
  virtual HotkeyService& hotkeys() = 0;
  virtual Desktop& desktop() = 0;
  virtual SecretStore& secrets() = 0;
  virtual std::unique_ptr<MouseHook> create_mouse_hook() = 0;
  virtual Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) = 0;
  // The shell keeps the tray icon alive; on_menu runs on the main thread.
  virtual Status build_tray(const RgbaImage& icon, const std::vector<MenuItem>& menu,
                            std::string_view tooltip,
                            std::function<void(const std::string& id)> on_menu) = 0;
  // Whether something shows the tray icon that build_tray made: a
  // notification area ran when it was built. Main thread.
  virtual bool tray_shown() { return true; }
  // Bytes an unprivileged write may still take on the file system of the
  // folder that holds the pages' storage; fails when that cannot be told.
  virtual Result<std::uint64_t> data_folder_free_bytes() {
    return Result<std::uint64_t>::fail("no data folder");
  }
  // Queues fn on the main thread's event loop.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the event loop; the process ends with this code.
  virtual void exit(int code) = 0;
};

// One page call of a command that is not the shell's own.
class Call {
 public:
  virtual ~Call() = default;
  virtual const std::string& command() const = 0;
  virtual const std::string& args_json() const = 0;     // the JSON argument object
  virtual const std::string& window_label() const = 0;  // from the view, never the page
  // Answer exactly once, from any thread.
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string error) = 0;
};

// Returns false for a name that is not Kelvo's; the shell then rejects the
// call as an unknown command.
using CommandHandler = std::function<bool(App&, std::shared_ptr<Call>)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using HotkeyHandler = std::function<void(App&, const Shortcut&, KeyState)>;
using SetupStep = std::function<Status(App&)>;

// Collects the services in the order they are registered and sets them up
// in that order when run() builds the application.
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  virtual void single_instance(std::string app_id, SecondInstanceHandler on_second) = 0;
  virtual void clipboard() = 0;
  virtual void command_handler(CommandHandler handler) = 0;
  virtual void global_hotkeys(HotkeyHandler handler) = 0;
  virtual void launch_at_login(std::vector<std::string> args) = 0;
  virtual void setup(SetupStep step) = 0;
  // The window the user works on (that of the last trigger, 0 for none),
  // asked whenever a window is placed on the monitor the user works on.
  virtual void working_window(std::function<WindowId()> source) { (void)source; }
  // Builds the application, creates the configured windows hidden, runs the
  // setup step and then the event loop. Returns the exit code, or an error
  // text when building or running failed. A second start returns 0 here.
  virtual Result<int> run(std::unique_ptr<config::AppContext> context) = 0;
};

std::unique_ptr<ShellBuilder> make_shell_builder(int argc, char** argv);

// Per-user folder for the log file ("<local app data>/<app id>/logs").
std::string log_directory(std::string_view app_id);

}  // namespace kelvo::platform
