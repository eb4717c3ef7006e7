/*
 * Implements the fakes so that each call appends a line to a shared Trace and then acts on plain
 * fields the tests set; a test can script the platform and also read back the order of calls.
 * Trace::add first drains the LogTap, which captures stdout and turns "[LEVEL] message" lines into
 * "LEVEL message", so log lines land between the calls around them. FakeKeyboard ties the fakes
 * together: a click with Control down changes the FakeClipboard according to the FakeDesktop's
 * SourceApp, and FakeClipboard::read_text can let that copy arrive late. A global test environment
 * starts the log in a temporary directory for the whole run.
 */
#include "fakes.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace kelvo::test {
namespace {
// The log facility writes nothing until it is started.
struct StartLog : ::testing::Environment {
  // mkdtemp fills in the XXXXXX in place; if it fails, the log is never started and dir_ stays
  // empty.
  void SetUp() override {
    char dir[] = "/tmp/kelvo-capture-test-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    (void)kelvo::log::start(dir_, "capture-test.log");
  }
  // An empty dir_ means SetUp made no directory; removal errors go into ec and are dropped.
  void TearDown() override {
    kelvo::log::stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};
// Registered during static initialisation so the log is started before any test runs; gtest takes
// ownership of the environment.
const auto* const start_log = ::testing::AddGlobalTestEnvironment(new StartLog);
}  // namespace

// Stdout stays captured for the tap's whole life; drain restarts the capture each time.
LogTap::LogTap() {
  testing::internal::CaptureStdout();
  on_ = true;
}
// Whatever was captured since the last drain goes to stderr so it is not lost.
LogTap::~LogTap() {
  if (on_) std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr);
}

std::vector<std::string> LogTap::drain() {
  // Both the C++ stream and the C stdio buffer are flushed so every line written so far is in the
  // capture.
  std::cout.flush();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // GetCapturedStdout ends the capture, so it is started again at once for the next drain.
  testing::internal::CaptureStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    bool logged = false;
    for (const char* level : {"INFO", "WARN", "ERROR"}) {
      const std::string tag = std::string("[") + level + "] ";
      // The level tag may follow a prefix, and everything before it is dropped: "... [WARN] x"
      // becomes "WARN x".
      if (auto at = line.find(tag); at != std::string::npos) {
        lines.push_back(std::string(level) + " " + line.substr(at + tag.size()));
        logged = true;
        break;
      }
    }
    // Test failure reports land here too while stdout is captured.
    if (!logged) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return lines;
}

void Trace::flush_logs() {
  if (!logs) return;
  for (auto& l : logs->drain()) lines.push_back("log " + l);
}
// Draining logs first keeps order: log lines written before this call come before its line.
void Trace::add(std::string line) {
  flush_logs();
  lines.push_back(std::move(line));
}

void FakeSleeper::sleep_ms(std::uint32_t ms) {
  trace.add("sleep " + std::to_string(ms));
  now_ms += ms;
}

Result<std::string> FakeClipboard::read_text() {
  trace.add("clipboard.read");
  // A pending copy waits for a number of reads: with copy_lands_at_read 20, the 20th read after
  // the click puts landing onto the clipboard. This runs before the unreadable check, so a failing
  // read still counts.
  if (landing && --copy_lands_at_read <= 0) {
    text = std::exchange(landing, std::nullopt);
    forms.clear();
  }
  if (unreadable) return Result<std::string>::fail("clipboard busy");
  if (!text) return Result<std::string>::fail("no text on the clipboard");
  return *text;
}
// The write is traced even when it fails; plain text replaces every other form.
Status FakeClipboard::write_text(std::string_view t) {
  trace.add("clipboard.write '" + std::string(t) + "'");
  if (unwritable) return Status::fail("clipboard busy");
  text = std::string(t);
  forms.clear();
  return {};
}
Result<std::shared_ptr<const ClipboardContents>> FakeClipboard::read_all(std::size_t max_bytes) {
  // Shifting by 20 turns bytes into MiB: 64 << 20 bytes shows as "64 MiB".
  trace.add("clipboard.read_all " + std::to_string(max_bytes >> 20) + " MiB");
  using R = Result<std::shared_ptr<const ClipboardContents>>;
  if (unreadable) return R::fail("clipboard busy");
  auto c = std::make_shared<FakeContents>();
  c->text = text;
  c->forms = forms;
  c->skipped = too_big;
  return R(std::shared_ptr<const ClipboardContents>(c));
}
Status FakeClipboard::write_all(std::shared_ptr<const ClipboardContents> contents) {
  // Expects contents made by a FakeClipboard's read_all.
  auto c = std::dynamic_pointer_cast<const FakeContents>(contents);
  std::string names;
  for (auto& f : c->forms) names += " " + f;
  trace.add("clipboard.write_all '" + c->text.value_or("") + "'" + names);
  // forms_unwritable fails the whole write and leaves text and forms as they were.
  if (unwritable || forms_unwritable) return Status::fail("clipboard busy");
  text = c->text;
  forms = c->forms;
  return {};
}

Result<std::string> FakeClipboard::read_selection_text() {
  trace.add("clipboard.read_selection");
  if (!selection) return Result<std::string>::fail("nothing selected");
  return *selection;
}
SelectionHolder FakeDesktop::selection_holder(WindowId window) {
  trace.add("desktop.selection_holder " + std::to_string(window));
  return holder;
}

FakeKeyboard::~FakeKeyboard() {
  // Keys still down when the keyboard goes away are traced as released, e.g. Control after a
  // failed click.
  for (Key k : std::set<Key>(down)) desktop.trace.add(std::string("key.release ") + key_name(k) + " (destroyed)");
  desktop.trace.add("keyboard.destroyed");
}
Status FakeKeyboard::send(const char* what, Key key) {
  const std::string op = std::string(what) + " " + key_name(key);
  desktop.trace.add("key." + op);
  // fail_key names one operation, as in "click C", and only that one fails.
  if (op == desktop.fail_key) return Status::fail("cannot send " + op);
  return {};
}
Status FakeKeyboard::press(Key key) {
  Status s = send("press", key);
  // down changes only on success, so a failed press is never released by the destructor.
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
  // A click acts only while Control is held and some window is in the foreground. Insert copies
  // for every SourceApp except CopiesNothing; C copies only for CopiesOnCtrlC.
  if (!s || !down.count(Key::Control) || desktop.foreground == 0) return s;
  const SourceApp app = desktop.source_app;
  const bool copies = (key == Key::C && app == SourceApp::CopiesOnCtrlC) ||
                      (key == Key::Insert && app != SourceApp::CopiesNothing);
  if (copies) {
    FakeClipboard& board = desktop.clipboard;
    // A delayed copy waits in landing for read_text to deliver it; otherwise the clipboard takes
    // the selection at once.
    if (board.copy_lands_at_read > 0) {
      board.landing = desktop.selection;
    } else {
      board.text = desktop.selection;
      board.forms.clear();
    }
  }
  // With Control held, V pastes: the selection becomes the clipboard's text, or "" when it has
  // none.
  if (key == Key::V) desktop.selection = desktop.clipboard.text.value_or("");
  return s;
}

WindowId FakeDesktop::foreground_window() {
  trace.add("desktop.foreground -> " + std::to_string(foreground));
  return foreground;
}
void FakeDesktop::set_foreground_window(WindowId w) {
  trace.add("desktop.set_foreground " + std::to_string(w));
  // A window missing from windows, or refocus_works false, leaves the foreground unchanged.
  if (refocus_works && windows.count(w)) foreground = w;
}
bool FakeDesktop::window_exists(WindowId w) {
  trace.add("desktop.exists " + std::to_string(w));
  return windows.count(w) != 0;
}
// Each call uses up one of held_checks and adds held_kind to held: with held_checks 2 and nothing
// in held, two calls see a modifier and the third sees none.
Modifiers FakeDesktop::modifiers_down() {
  Modifiers m = held;
  if (held_checks > 0) {
    --held_checks;
    m.ctrl = m.ctrl || held_kind.ctrl;
    m.shift = m.shift || held_kind.shift;
    m.alt = m.alt || held_kind.alt;
  }
  if (!quiet) trace.add(std::string("desktop.modifiers -> ") + (m.ctrl || m.shift || m.alt ? "held" : "none"));
  return m;
}
Result<std::unique_ptr<KeyboardSimulator>> FakeDesktop::create_keyboard() {
  trace.add("keyboard.create");
  if (keyboard_fails) return Result<std::unique_ptr<KeyboardSimulator>>::fail("no input device");
  return std::unique_ptr<KeyboardSimulator>(std::make_unique<FakeKeyboard>(*this));
}

Status FakeWindow::show() {
  trace.add("window.show " + label_);
  return show_fails ? Status::fail("cannot show") : Status::ok();
}

// Modifiers come in the order Ctrl, Shift, Alt, Super, then the key as one character, so
// "Ctrl+Shift+K" is one name however the accelerator was written.
std::string FakeHotkeys::name(const Shortcut& s) {
  std::string out;
  for (auto [bit, n] : {std::pair{kCtrl, "Ctrl+"}, {kShift, "Shift+"}, {kAlt, "Alt+"}, {kSuper, "Super+"}})
    if (s.modifiers & bit) out += n;
  return out + char(s.key);
}
// Tokens split on '+' are upper-cased; every token but the last must be a modifier and the last a
// single character. "ctrl+shift+k" gives Ctrl|Shift and 'K'; "ctrl+" ends on an empty token and
// fails with "unknown key".
Result<Shortcut> FakeHotkeys::parse(std::string_view text) {
  trace.add("hotkeys.parse '" + std::string(text) + "'");
  Shortcut s;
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
  trace.add("hotkeys.register " + name(s));
  // Shortcuts are compared by name, so a name in taken refuses registration.
  if (taken.count(name(s))) return Status::fail("taken by another program");
  registered.insert(name(s));
  return {};
}
Status FakeHotkeys::unregister_shortcut(const Shortcut& s) {
  trace.add("hotkeys.unregister " + name(s));
  registered.erase(name(s));
  return {};
}

// desk takes a reference to clip; clip is declared before desk, so it is built first.
FakeApp::FakeApp(Trace& t)
    : trace(t), clip(t), keys(t), desk(t, clip), overlay(std::make_shared<FakeWindow>(t, "overlay")) {}
std::shared_ptr<Window> FakeApp::window(std::string_view label) {
  trace.add("app.window " + std::string(label));
  // Only "overlay" is found, and only while overlay is set.
  if (label == "overlay" && overlay) return overlay;
  return nullptr;
}
Status FakeApp::emit(std::string_view event, std::string_view payload) {
  trace.add("app.emit " + std::string(event) + " " + std::string(payload));
  return {};
}

}  // namespace kelvo::test
