/*
 * Implements the fakes declared in fakes.h: each one journals the call it receives, then answers
 * from its scripted public fields. The Journal is the single mutex-guarded record that all of them
 * share. Before storing an entry it pulls in pending log lines, so log output and calls stay in
 * the order they happened. FakeKeyboard acts on its FakeDesktop and, through it, on the
 * FakeClipboard to mimic the foreground application copying and pasting. FakeApp owns or borrows
 * the journal and connects its parts to it, FakeCall keeps the first answer of a page call for
 * waiting threads, and FakeBuilder lists the shell setup steps it receives.
 */
#include "fakes.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "state/state.h"

namespace kelvo::test {

// ---- Journal

void Journal::add(std::string entry) {
  std::lock_guard lock(mu_);
  // Pending log lines go in before the new entry, so a line logged before this call is placed
  // ahead of it.
  flush_logs_locked();
  entries_.push_back(std::move(entry));
}
std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}
void Journal::clear() {
  std::lock_guard lock(mu_);
  // Log lines not yet drained are not dropped here; they come in with the next add.
  entries_.clear();
}
void Journal::flush_logs() {
  std::lock_guard lock(mu_);
  flush_logs_locked();
}
void Journal::flush_logs_locked() {
  if (!logs) return;
  for (auto& line : logs->drain()) entries_.push_back("log " + line);
}

// ---- FakeWindow

Status FakeWindow::op(const std::string& entry, const std::string& name) {
  journal.add(label_ + "." + entry);
  // A short key lets a test fail an operation whose entry carries arguments: listing "set_size"
  // fails "set_size 10x20". The entry is journalled even when the operation fails.
  const std::string& key = name.empty() ? entry : name;
  for (const auto& f : failing)
    if (f == key) return Status::fail(key + " failed");
  return Status::ok();
}
Status FakeWindow::show() {
  visible = true;
  // State changes before the failure check, so a failed show still leaves the window visible and
  // counted.
  ++shows;
  return op("show");
}
Status FakeWindow::hide() {
  visible = false;
  return op("hide");
}
Status FakeWindow::set_size(std::uint32_t w, std::uint32_t h) {
  width = w;
  height = h;
  return op("set_size " + std::to_string(w) + "x" + std::to_string(h), "set_size");
}
Status FakeWindow::set_always_on_top(bool on) {
  always_on_top = on;
  return op(std::string("set_always_on_top ") + (on ? "true" : "false"), "set_always_on_top");
}
void FakeWindow::on_close_requested(std::function<bool()> handler) {
  journal.add(label_ + ".on_close_requested");
  close_handler = std::move(handler);
}
void FakeWindow::on_page_away(std::function<void(const std::string&)> handler) {
  journal.add(label_ + ".on_page_away");
  away_handler = std::move(handler);
}

// ---- FakeClipboard

Result<std::string> FakeClipboard::read_text() {
  journal.add("clipboard.read");
  // Each read counts down a pending copy. With copy_lands_at_read 2, the first read after the
  // keystroke still returns the old text, and the second installs the copy and drops the other
  // forms.
  if (landing && --copy_lands_at_read <= 0) {
    text = std::exchange(landing, std::nullopt);
    forms.clear();
  }
  // A busy clipboard still uses up the countdown above.
  if (unreadable) return Result<std::string>::fail("clipboard is busy");
  if (!text) return Result<std::string>::fail("no text on the clipboard");
  return *text;
}
Status FakeClipboard::write_text(std::string_view t) {
  journal.add("clipboard.write '" + std::string(t) + "'");
  if (unwritable) return Status::fail("clipboard is busy");
  text = std::string(t);
  forms.clear();
  return {};
}
Result<std::shared_ptr<const ClipboardContents>> FakeClipboard::read_all(std::size_t max_bytes) {
  // Megabytes are shown rounded down, so 8388608 bytes is journalled as "8 MiB".
  journal.add("clipboard.read_all " + std::to_string(max_bytes >> 20) + " MiB");
  using R = Result<std::shared_ptr<const ClipboardContents>>;
  if (unreadable) return R::fail("clipboard is busy");
  auto c = std::make_shared<FakeContents>();
  c->text = text;
  c->forms = forms;
  // Every form is handed over as it is, while too_big is only reported as left out.
  c->skipped = too_big;
  return R(std::shared_ptr<const ClipboardContents>(c));
}
Status FakeClipboard::write_all(std::shared_ptr<const ClipboardContents> contents) {
  auto c = std::dynamic_pointer_cast<const FakeContents>(contents);
  std::string names;
  for (auto& f : c->forms) names += " " + f;
  journal.add("clipboard.write_all '" + c->text.value_or("") + "'" + names);
  // A failed write leaves both the text and the forms unchanged.
  if (unwritable || forms_unwritable) return Status::fail("clipboard is busy");
  text = c->text;
  forms = c->forms;
  return {};
}
Result<std::string> FakeClipboard::read_selection_text() {
  journal.add("clipboard.read_selection");
  if (!selection) return Result<std::string>::fail("nothing selected");
  return *selection;
}

// ---- FakeHotkeys

std::string FakeHotkeys::name(const Shortcut& s) {
  // Modifiers always come in the order Ctrl, Shift, Alt, Super, then the key as one character, so
  // equal shortcuts share one name in taken and registered.
  std::string out;
  for (auto [bit, n] :
       {std::pair{kCtrl, "Ctrl+"}, {kShift, "Shift+"}, {kAlt, "Alt+"}, {kSuper, "Super+"}})
    if (s.modifiers & bit) out += n;
  return out + char(s.key);
}
Result<Shortcut> FakeHotkeys::parse(std::string_view text) {
  journal.add("hotkeys.parse '" + std::string(text) + "'");
  if (parse_error) return Result<Shortcut>::fail(*parse_error);
  Shortcut s;
  // Tokens are split at '+' and upper-cased, and the last must be one character: "ctrl+shift+k"
  // gives Ctrl and Shift with key 'K', while "Ctrl+F5" fails as an unknown key.
  std::string rest(text);
  while (true) {
    auto plus = rest.find('+');
    std::string tok = rest.substr(0, plus);
    for (char& c : tok) c = char(std::toupper((unsigned char)c));
    if (plus == std::string::npos) {
      if (tok.size() != 1) return Result<Shortcut>::fail("unknown key");
      s.key = std::uint32_t(tok[0]);
      return s;
    }
    if (tok == "CTRL") s.modifiers |= kCtrl;
    else if (tok == "SHIFT") s.modifiers |= kShift;
    else if (tok == "ALT") s.modifiers |= kAlt;
    else if (tok == "SUPER") s.modifiers |= kSuper;
    else return Result<Shortcut>::fail("unknown modifier");
    rest = rest.substr(plus + 1);
  }
}
Status FakeHotkeys::register_shortcut(const Shortcut& s) {
  journal.add("hotkeys.register " + name(s));
  // A taken shortcut is journalled as registered but never added to registered.
  if (taken.count(name(s))) return Status::fail("taken by another program");
  registered.insert(name(s));
  return {};
}
Status FakeHotkeys::unregister_shortcut(const Shortcut& s) {
  journal.add("hotkeys.unregister " + name(s));
  // Unregistering a shortcut that was never registered still succeeds.
  registered.erase(name(s));
  return {};
}

// ---- FakeKeyboard

FakeKeyboard::~FakeKeyboard() {
  // Each key still down is journalled as released by destruction, in Key order, before the final
  // entry.
  for (Key k : std::set<Key>(down))
    desktop.journal.add(std::string("key.release ") + key_name(k) + " (destroyed)");
  desktop.journal.add("keyboard.destroyed");
}
Status FakeKeyboard::send(const char* what, Key key) {
  const std::string op = std::string(what) + " " + key_name(key);
  desktop.journal.add("key." + op);
  // fail_key is matched against the whole operation, such as "click C"; a failing operation is
  // still journalled.
  if (op == desktop.fail_key) return Status::fail("cannot send " + op);
  return {};
}
Status FakeKeyboard::press(Key key) {
  Status s = send("press", key);
  // Only a press that succeeded marks the key down, and a failed release leaves it down.
  if (s) down.insert(key);
  return s;
}
Status FakeKeyboard::release(Key key) {
  Status s = send("release", key);
  if (s) down.erase(key);
  return s;
}
Status FakeKeyboard::click(Key key) {
  Status s = send("click", key);
  // Copy and paste take effect only after a successful click while Control is held through this
  // keyboard and some window is in front.
  if (!s || !down.count(Key::Control) || desktop.foreground == 0) return s;
  const SourceApp app = desktop.source_app;
  // Ctrl+C copies only for CopiesOnCtrlC, and Ctrl+Insert copies for both copying kinds, so
  // CopiesOnlyOnCtrlInsert ignores Ctrl+C.
  const bool copies = (key == Key::C && app == SourceApp::CopiesOnCtrlC) ||
                      (key == Key::Insert && app != SourceApp::CopiesNothing);
  if (copies) {
    FakeClipboard& board = desktop.clipboard;
    // With a delay scripted, the copy waits in landing until read_text reaches its read.
    if (board.copy_lands_at_read > 0) {
      board.landing = desktop.selection;
    } else {
      board.text = desktop.selection;
      board.forms.clear();
    }
  }
  // Ctrl+V replaces the selection with the clipboard text, or with an empty string when there is
  // none, whatever source_app is.
  if (key == Key::V) desktop.selection = desktop.clipboard.text.value_or("");
  return s;
}

// ---- FakeDesktop

WindowId FakeDesktop::foreground_window() {
  journal.add("desktop.foreground -> " + std::to_string(foreground));
  return foreground;
}
void FakeDesktop::set_foreground_window(WindowId w) {
  journal.add("desktop.set_foreground " + std::to_string(w));
  // The request is journalled even when it is ignored, whether because refocusing is off or
  // because the window is unknown.
  if (refocus_works && windows.count(w)) foreground = w;
}
bool FakeDesktop::window_exists(WindowId w) {
  journal.add("desktop.exists " + std::to_string(w));
  return windows.count(w) != 0;
}
SelectionHolder FakeDesktop::selection_holder(WindowId window) {
  journal.add("desktop.selection_holder " + std::to_string(window));
  return holder;
}
Modifiers FakeDesktop::modifiers_down() {
  Modifiers m = held;
  // The next held_checks calls add held_kind to held. With 2 and the default Ctrl, two checks find
  // Ctrl held and the third sees only held.
  if (held_checks > 0) {
    --held_checks;
    m.ctrl = m.ctrl || held_kind.ctrl;
    m.shift = m.shift || held_kind.shift;
    m.alt = m.alt || held_kind.alt;
  }
  // A quiet check still counts down held_checks.
  if (!quiet)
    journal.add(std::string("desktop.modifiers -> ") +
                (m.ctrl || m.shift || m.alt ? "held" : "none"));
  return m;
}
Result<std::unique_ptr<KeyboardSimulator>> FakeDesktop::create_keyboard() {
  journal.add("keyboard.create");
  if (keyboard_fails) return Result<std::unique_ptr<KeyboardSimulator>>::fail("no input device");
  // The keyboard keeps a reference to this desktop and journals through it even on destruction.
  return std::unique_ptr<KeyboardSimulator>(std::make_unique<FakeKeyboard>(*this));
}

// ---- FakeSecrets

Result<std::string> FakeSecrets::protect(std::string_view plain) {
  return "protected(" + std::string(plain) + ")";
}
Result<std::string> FakeSecrets::unprotect(std::string_view blob) {
  std::string b(blob);
  // Both the prefix at position 0 and the closing ')' are required; an empty blob fails at the
  // prefix test. For "protected(ab)", of size 13, substr(10, 2) gives "ab".
  if (b.rfind("protected(", 0) != 0 || b.back() != ')')
    return Result<std::string>::fail("not a protected text");
  return b.substr(10, b.size() - 11);
}

// ---- FakeApp

FakeApp::FakeApp()
    : own_journal_(std::make_unique<Journal>()),
      journal(*own_journal_),
      clip(journal),
      keys(journal),
      desk(journal, clip) {}
// The test's journal is used, and own_journal_ stays null.
FakeApp::FakeApp(Journal& j) : journal(j), clip(j), keys(j), desk(j, clip) {}

FakeWindow& FakeApp::add_window(const std::string& label) {
  // Adding a label that already exists replaces its window, while earlier shared references keep
  // the old one alive.
  auto w = std::make_shared<FakeWindow>(label, journal);
  windows[label] = w;
  return *w;
}
std::shared_ptr<Window> FakeApp::window(std::string_view label) {
  // An unknown label is journalled and then answered with null.
  journal.add("app.window " + std::string(label));
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second;
}
Status FakeApp::emit(std::string_view event, std::string_view payload) {
  journal.add("app.emit " + std::string(event) + " " + std::string(payload));
  if (fail_emit) return Status::fail("emit failed");
  return Status::ok();
}
std::unique_ptr<MouseHook> FakeApp::create_mouse_hook() {
  if (!hook_error) return nullptr;
  auto hook = std::make_unique<FakeMouseHook>();
  hook->error = *hook_error;
  return hook;
}
Result<RgbaImage> FakeApp::decode_png(const std::uint8_t* data, std::size_t size) {
  journal.add("app.decode_png " + std::to_string(size));
  if (fail_decode || !data) return Result<RgbaImage>::fail("not a PNG");
  // Any non-null data decodes to a blank 32x32 RGBA image of 4096 bytes, whatever its content.
  return RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
}
Status FakeApp::build_tray(const RgbaImage& icon, const std::vector<MenuItem>& menu,
                           std::string_view tooltip,
                           std::function<void(const std::string&)> on_menu) {
  journal.add("app.build_tray");
  // What was handed over is recorded before fail_tray is checked, so a failed build can still be
  // inspected.
  tray_icon = icon;
  tray_menu = menu;
  tray_tooltip = std::string(tooltip);
  tray_handler = std::move(on_menu);
  if (fail_tray) return Status::fail("no tray");
  return Status::ok();
}
void FakeApp::exit(int code) {
  journal.add("app.exit " + std::to_string(code));
  // Only the code is recorded; nothing stops running.
  exit_code = code;
}

// ---- FakeCall

int FakeCall::answers() const {
  std::lock_guard lock(mu_);
  return count_;
}
bool FakeCall::wait() const {
  std::unique_lock lock(mu_);
  // The predicate makes the wait return false when five seconds pass without an answer.
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ > 0; });
}
bool FakeCall::ok() const {
  std::lock_guard lock(mu_);
  return kind_ == "ok";
}
std::string FakeCall::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
void FakeCall::answer(const char* kind, std::string text) {
  {
    std::lock_guard lock(mu_);
    // Only the first answer is kept, but every answer is counted, so answers() above 1 shows a
    // call answered twice.
    if (count_++ == 0) {
      kind_ = kind;
      text_ = std::move(text);
    }
  }
  // Waiters are woken after the lock is released.
  cv_.notify_all();
}

// ---- FakeBuilder

void FakeBuilder::single_instance(std::string id, SecondInstanceHandler h) {
  log.push_back("single_instance " + id + (h ? " handler" : ""));
  on_second = std::move(h);
}
void FakeBuilder::clipboard() {
  // " stored" is added whenever stored_clipboard() reports true at this step.
  log.push_back(std::string("clipboard") + (stored_clipboard() ? " stored" : ""));
}
void FakeBuilder::command_handler(CommandHandler h) {
  log.push_back(std::string("command_handler") + (stored_clipboard() ? " stored" : ""));
  dispatch = std::move(h);
}
void FakeBuilder::global_hotkeys(HotkeyHandler h) {
  log.push_back("global_hotkeys");
  on_hotkey = std::move(h);
}
void FakeBuilder::launch_at_login(std::vector<std::string> args) {
  std::string line = "launch_at_login";
  for (auto& a : args) line += " " + a;
  log.push_back(line);
}
void FakeBuilder::setup(SetupStep step) {
  log.push_back("setup");
  setup_step = std::move(step);
}
Result<int> FakeBuilder::run(std::unique_ptr<config::AppContext> context) {
  log.push_back("run");
  // on_run receives the context by reference and may take ownership; otherwise the context is
  // destroyed when run returns.
  if (on_run) on_run(context);
  return result;
}

}  // namespace kelvo::test
