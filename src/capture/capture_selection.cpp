// Capturing the source window's selection: taken from the application that
// holds it where it can be, else copied by a simulated copy keystroke.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture.h"
#include "capture/internal.h"
#include "base/log.h"
#include "state/state.h"

namespace kelvo::capture {

using platform::App;
using platform::Key;
using platform::KeyboardSimulator;

namespace {

const char* const kPrefix = "capture_selection: ";
void info(const std::string& m) { log::info(kPrefix + m); }
void warn(const std::string& m) { log::warn(kPrefix + m); }

// The selection that the last successful capture left on the clipboard, until
// we write the clipboard again; empty when none (a capture is never empty).
TextStore& captured_selection() {
  static TextStore store;
  return store;
}

// Where the user's clipboard is. AsWritten: on the clipboard, or what the
// page wrote there; restore writes the text set aside back as ever. SetAside:
// a capture by keystroke replaced it, so the text set aside is the only copy.
// LeftWithOwner: the last capture did not touch it; restore leaves it there.
enum class UserClipboard { AsWritten, SetAside, LeftWithOwner };
std::atomic<UserClipboard> g_user_clipboard{UserClipboard::AsWritten};

// The clipboard's other forms (an image, rich text) are set aside up to this
// much data in all. A form that would pass it is left out (read once, then
// dropped), with a Warn line naming it; when no form but text is left, only
// the text comes back, as for a clipboard of text.
constexpr std::size_t kContentsBound = std::size_t(64) << 20;

struct SetAsideContents {
  std::mutex mu;
  std::shared_ptr<const platform::ClipboardContents> contents;
};
SetAsideContents& set_aside_store() {
  static SetAsideContents store;
  return store;
}

// The user's text when its owner did not answer the capture in time. The
// owner may answer later: its text is then set aside after all, and written
// back if the overlay was dismissed meanwhile.
struct AwaitedText {
  std::mutex mu;
  std::uint64_t captures = 0;  // counts every capture
  std::uint64_t awaited_by = 0;  // the capture that awaits it; 0 none
  bool restore_asked = false;
  std::uint64_t changes_at_restore = 0;  // the clipboard's owner changes then
  std::uint64_t early_by = 0;  // an answer that came before its capture awaited it
  std::optional<std::string> early;
};
AwaitedText& awaited_text() {
  static AwaitedText awaited;
  return awaited;
}

// Sets aside what the owner answered late, and writes it back if asked to.
void take_late_text(platform::Clipboard& clipboard, const std::string& text, bool restore) {
  info("the clipboard's owner answered late; its text is set aside" +
       std::string(restore ? " and written back" : ""));
  if (StoredClipboard* stored = stored_clipboard()) stored->set(text);
  {
    SetAsideContents& store = set_aside_store();
    std::lock_guard lock(store.mu);
    store.contents.reset();
  }
  if (restore) {
    (void)clipboard.write_text(text);
    forget_captured_selection();
  }
}

// On the UI thread, with what the owner asked by capture `id` answered late.
void on_late_text(platform::Clipboard& clipboard, std::uint64_t id, std::optional<std::string> text) {
  AwaitedText& awaited = awaited_text();
  bool restore = false;
  {
    std::lock_guard lock(awaited.mu);
    if (awaited.awaited_by != id) {
      // The capture has given up waiting but not yet said that it awaits this.
      if (id == awaited.captures) {
        awaited.early_by = id;
        awaited.early = std::move(text);
      }
      return;
    }
    awaited.awaited_by = 0;
    // Not over what was copied since the dismissal.
    restore = std::exchange(awaited.restore_asked, false) &&
              clipboard.owner_changes() == awaited.changes_at_restore;
  }
  // No text, or no answer at all: what is on the clipboard now stays.
  if (text) take_late_text(clipboard, *text, restore);
}

// Capture `id` got no answer: from now on it awaits one.
void await_late_text(platform::Clipboard& clipboard, std::uint64_t id) {
  AwaitedText& awaited = awaited_text();
  std::optional<std::string> early;
  {
    std::lock_guard lock(awaited.mu);
    awaited.restore_asked = false;
    if (awaited.early_by == id) {
      awaited.awaited_by = 0;
      early = std::move(awaited.early);
    } else {
      awaited.awaited_by = id;
    }
  }
  if (early) take_late_text(clipboard, *early, false);
}

// Sleeps 50 ms and reads, up to 20 times; the attempt that found text, or 0.
// With `unchanged`, an attempt reads only once the clipboard has been taken
// since that count: its owner does not answer.
int poll_clipboard(platform::Clipboard& clipboard, Sleeper& sleeper, std::string& text,
                   std::optional<std::uint64_t> unchanged) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    sleeper.sleep_ms(50);
    if (unchanged && clipboard.owner_changes() == *unchanged) continue;
    auto read = clipboard.read_text();
    if (read && !read->empty()) {
      text = std::move(*read);
      return attempt;
    }
  }
  return 0;
}

// The keys held since the trigger are let through for our own keystroke only.
Status ctrl_and(platform::Desktop& desktop, KeyboardSimulator& keys, Key key) {
  desktop.let_keys_through(true);
  Status s = keys.press(Key::Control);
  if (s) s = keys.click(key);
  if (s) s = keys.release(Key::Control);
  desktop.let_keys_through(false);
  return s;
}

}  // namespace

void forget_captured_selection() { captured_selection().set({}); }

bool restore_when_it_answers(platform::Clipboard& clipboard) {
  AwaitedText& awaited = awaited_text();
  std::lock_guard lock(awaited.mu);
  if (awaited.awaited_by == 0) return false;
  awaited.restore_asked = true;
  awaited.changes_at_restore = clipboard.owner_changes();
  return true;
}

void keep_clipboard_as_written() {
  g_user_clipboard = UserClipboard::AsWritten;
  AwaitedText& awaited = awaited_text();
  std::lock_guard lock(awaited.mu);
  awaited.restore_asked = false;
}

void start_afresh() {
  forget_captured_selection();
  keep_clipboard_as_written();
  {
    AwaitedText& awaited = awaited_text();
    std::lock_guard lock(awaited.mu);
    awaited.awaited_by = 0;
    awaited.early_by = 0;
    awaited.early.reset();
  }
  SetAsideContents& store = set_aside_store();
  std::lock_guard lock(store.mu);
  store.contents.reset();
}

bool clipboard_left_with_owner() { return g_user_clipboard.load() == UserClipboard::LeftWithOwner; }

void end_of_program(App& app) {
  platform::Clipboard& clipboard = app.clipboard();
  if (g_user_clipboard.load() == UserClipboard::SetAside) {
    if (StoredClipboard* stored = stored_clipboard()) {
      info("the program ends: the user's clipboard text is written back");
      (void)put_back_clipboard(clipboard, stored->get(), set_aside_contents());
      forget_captured_selection();
      g_user_clipboard = UserClipboard::AsWritten;
    }
  }
  clipboard.hand_to_manager();
}

std::shared_ptr<const platform::ClipboardContents> set_aside_contents() {
  SetAsideContents& store = set_aside_store();
  std::lock_guard lock(store.mu);
  return store.contents;
}

Status put_back_clipboard(platform::Clipboard& clipboard, const std::string& text,
                          std::shared_ptr<const platform::ClipboardContents> contents) {
  if (contents && contents->beyond_text()) {
    if (clipboard.write_all(std::move(contents))) return Status::ok();
  }
  return clipboard.write_text(text);
}

namespace {

// One capture at a time: a second one would set aside the clipboard that the
// first has just cleared, and both would type into the same window. A second
// waits for the first, up to well past the longest a capture takes.
constexpr auto kWaitForRunningCapture = std::chrono::seconds(30);
std::timed_mutex& capture_running() {
  static std::timed_mutex running;
  return running;
}

Result<std::string> capture_once(App& app, Sleeper& sleeper);

}  // namespace

Result<std::string> capture_selection(App& app, Sleeper& sleeper) {
  std::unique_lock lock(capture_running(), std::try_to_lock);
  if (!lock) {
    info("another capture is running; waiting for it");
    if (!lock.try_lock_for(kWaitForRunningCapture))
      return Result<std::string>::fail("Another capture of the selection is still running");
  }
  return capture_once(app, sleeper);
}

namespace {

// The capture that leaves the clipboard with its owner: the selection proper
// when the source window's own application holds it, or, from a terminal
// with nothing selected, the clipboard's text as the keystrokes' fallback
// gives it. StoredClipboard gets the clipboard's text as found, unless an
// earlier capture's selection is on the clipboard still: the user's text set
// aside then stays the one to write back.
Result<std::string> capture_leaving_clipboard(App& app, platform::WindowId source,
                                              const std::optional<std::string>& selection,
                                              std::optional<platform::ClipboardText> found = std::nullopt) {
  platform::Clipboard& clipboard = app.clipboard();
  platform::ClipboardText read = found ? std::move(*found) : clipboard.read_text_or_late(nullptr);
  const bool answered = read.found != platform::TextFound::NoAnswer;
  if (g_user_clipboard.load() != UserClipboard::SetAside) {
    g_user_clipboard = UserClipboard::LeftWithOwner;
    if (answered) {
      {
        AwaitedText& awaited = awaited_text();
        std::lock_guard lock(awaited.mu);
        awaited.awaited_by = 0;
        awaited.restore_asked = false;
      }
      forget_captured_selection();
      if (StoredClipboard* stored = stored_clipboard()) stored->set(read.text);
      SetAsideContents& store = set_aside_store();
      std::lock_guard lock(store.mu);
      store.contents.reset();
    }
  }
  info("starting. Original clipboard len=" + std::to_string(read.text.size()) +
       ", source_window=" + std::to_string(source));
  if (selection) {
    info("the source window's application holds the selection; took its " +
         std::to_string(selection->size()) + " bytes, no keystroke sent, clipboard untouched");
    return *selection;
  }
  warn("the source window is a terminal and nothing is selected there; no copy keystroke is "
       "sent. Falling back to original clipboard.");
  return read.text;
}

Result<std::string> capture_once(App& app, Sleeper& sleeper) {
  platform::Clipboard& clipboard = app.clipboard();
  {
    platform::Desktop& desktop = app.desktop();
    const platform::WindowId source = SOURCE_WINDOW.load();
    if (source != 0) {
      // In one go where the backend can: the owner, the selection, the clipboard.
      auto both = clipboard.read_source_selection(source);
      const platform::SelectionHolder holder = both ? both->holder : desktop.selection_holder(source);
      if (holder == platform::SelectionHolder::WindowsOwnClient) {
        if (both && both->text) return capture_leaving_clipboard(app, source, both->text, both->clipboard);
        auto selection = both ? Result<std::string>::fail("") : clipboard.read_selection_text();
        if (selection && !selection->empty()) return capture_leaving_clipboard(app, source, *selection);
        info("the source window's application holds the selection but gave no text");
      } else if (holder == platform::SelectionHolder::AnotherClient) {
        info("the selection belongs to another application; it is not taken");
      }
      if (desktop.is_terminal(source)) return capture_leaving_clipboard(app, source, std::nullopt);
    }
  }
  std::uint64_t id = 0;
  {
    AwaitedText& awaited = awaited_text();
    std::lock_guard lock(awaited.mu);
    id = ++awaited.captures;
  }
  platform::ClipboardText read = clipboard.read_text_or_late(
      [&clipboard, id](std::optional<std::string> text) { on_late_text(clipboard, id, std::move(text)); });
  // An owner that did not answer keeps its clipboard: it is neither cleared
  // nor written, and the copy is seen by the clipboard being taken.
  const bool answered = read.found != platform::TextFound::NoAnswer;
  const std::optional<std::uint64_t> unchanged =
      answered ? std::nullopt : std::optional<std::uint64_t>(clipboard.owner_changes());
  std::string set_aside = std::move(read.text);
  std::shared_ptr<const platform::ClipboardContents> contents;
  if (!answered) {
    warn("the clipboard's owner did not answer; its clipboard is left as it is");
    await_late_text(clipboard, id);
  } else if (auto all = clipboard.read_all(kContentsBound)) {
    contents = std::move(*all);
    if (!contents->left_out().empty()) {
      std::string names;
      for (const std::string& n : contents->left_out()) names += (names.empty() ? "" : ", ") + n;
      warn("clipboard forms over the " + std::to_string(kContentsBound >> 20) +
           " MiB bound are not set aside: " + names);
    }
    if (!contents->beyond_text()) contents.reset();
  }

  // What is on the clipboard may still be our previous capture's selection;
  // the user's own text set aside then must survive this capture.
  const std::string previous = captured_selection().take();
  const bool ours = answered && !previous.empty() && previous == set_aside;
  if (answered && !ours) {  // the user's text is known now
    AwaitedText& awaited = awaited_text();
    std::lock_guard lock(awaited.mu);
    awaited.awaited_by = 0;
    awaited.restore_asked = false;
  }
  if (StoredClipboard* stored = stored_clipboard(); stored && answered && !ours) {
    stored->set(set_aside);
    SetAsideContents& store = set_aside_store();
    std::lock_guard lock(store.mu);
    store.contents = contents;
  }

  const platform::WindowId source = SOURCE_WINDOW.load();
  info("starting. Original clipboard len=" + std::to_string(set_aside.size()) +
       ", source_window=" + std::to_string(source));
  if (answered) {
    g_user_clipboard = UserClipboard::SetAside;
    (void)clipboard.write_text("");
  } else if (g_user_clipboard.load() == UserClipboard::LeftWithOwner) {
    g_user_clipboard = UserClipboard::AsWritten;
  }

  // Every way out without a capture puts the set-aside text (and the other
  // forms) back, once the simulator has let go of its keys.
  std::unique_ptr<KeyboardSimulator> simulator;
  // When that text was our previous selection, it still is ours afterwards.
  auto put_back = [&] {
    if (answered) (void)put_back_clipboard(clipboard, set_aside, contents);
    if (ours) captured_selection().set(previous);
    else if (answered) g_user_clipboard = UserClipboard::AsWritten;
  };
  auto fail = [&](const std::string& error) {
    simulator.reset();
    put_back();
    return Result<std::string>::fail(error);
  };

  platform::Desktop& desktop = app.desktop();
  auto created = desktop.create_keyboard();
  if (!created) return fail(created.error());
  simulator = std::move(*created);
  KeyboardSimulator& keys = *simulator;

  std::uint32_t waited = 0;
  bool released = false;
  for (int check = 0; check < 60; ++check) {
    const platform::Modifiers held = desktop.modifiers_down();
    if (!held.ctrl && !held.shift && !held.alt) {
      info("all modifiers released after " + std::to_string(waited) + "ms");
      released = true;
      break;
    }
    sleeper.sleep_ms(50);
    waited += 50;
  }
  if (!released) warn("timed out waiting for modifier release (3s)");

  sleeper.sleep_ms(100);
  for (Key key : {Key::Shift, Key::Alt, Key::Meta, Key::Control}) (void)keys.release(key);
  sleeper.sleep_ms(30);

  if (source != 0) {
    info("restoring focus to source window " + std::to_string(source));
    desktop.set_foreground_window(source);
    sleeper.sleep_ms(150);
  } else {
    warn("no source window saved!");
  }

  info("sending Ctrl+C now");
  if (Status s = ctrl_and(desktop, keys, Key::C); !s) return fail(s.error());

  std::string text;
  if (int attempt = poll_clipboard(clipboard, sleeper, text, unchanged)) {
    info("Ctrl+C succeeded after " + std::to_string(attempt * 50) + "ms");
    captured_selection().set(text);
    return text;
  }

  info("Ctrl+C failed, trying Ctrl+Insert");
  (void)ctrl_and(desktop, keys, Key::Insert);
  if (int attempt = poll_clipboard(clipboard, sleeper, text, unchanged)) {
    info("Ctrl+Insert succeeded after " + std::to_string(attempt * 50) + "ms");
    captured_selection().set(text);
    return text;
  }

  warn("ALL copy methods failed. Falling back to original clipboard.");
  put_back();
  return set_aside;
}

}  // namespace

Result<std::string> capture_selection_blocking(App& app) {
  return capture_selection(app, real_sleeper());
}

}  // namespace kelvo::capture
