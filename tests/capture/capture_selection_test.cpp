// The capture sequence against fake platform objects and a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "capture/capture.h"
#include "capture/internal.h"
#include "clock.h"
#include "fakes.h"
#include "log_tap.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// kSource is the window the capture must give focus back to; kOverlay starts in the foreground, so
// a refocus has to move focus from 7 to 42.
constexpr WindowId kSource = 42;
constexpr WindowId kOverlay = 7;

// Every fake writes into the one trace, so platform calls, sleeps and log lines come out in a
// single order that tests compare whole.
struct CaptureFixture : ::testing::Test {
  LogTap tap;
  Journal trace;
  FakeApp app{trace};
  FakeSleeper clock{trace};
  StoredClipboard stored;

  // Pointing trace.logs at the tap makes each traced call first pull in pending log lines, which
  // puts the log lines between the calls in the golden trace. The 9-character "user text" is the
  // len=9 in the start log line.
  CaptureFixture() {
    trace.logs = &tap;
    register_stored_clipboard(&stored);
    capture::start_afresh();
    SOURCE_WINDOW = kSource;
    app.clip.text = "user text";
    app.desk.windows = {kSource, kOverlay};
    app.desk.foreground = kOverlay;
  }
  // Unregisters stored before the fixture, and so the StoredClipboard, is destroyed.
  ~CaptureFixture() override { register_stored_clipboard(nullptr); }

  Result<std::string> run() { return run(app); }
  // Log lines written after the last traced call would stay in the tap, so they are flushed into
  // the trace before returning.
  Result<std::string> run(FakeApp& a) {
    auto r = capture::capture_selection(a, clock);
    trace.flush_logs();
    return r;
  }
  // Log lines carry a "log " prefix in the trace; the 4 characters are stripped so expectations
  // read "INFO ...".
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (auto& l : trace.entries())
      if (l.rfind("log ", 0) == 0) out.push_back(l.substr(4));
    return out;
  }
};

// Two held checks each cost a 50 ms sleep, so the release is seen at 100 ms. Elapsed: 50+50 for
// the modifier wait, 100 before the key-ups, 30 after them, 150 after the refocus and 50 for the
// first clipboard poll, 430 ms in all.
TEST_F(CaptureFixture, GoldenTraceOfASuccessfulCapture) {
  app.desk.held_checks = 2;
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "selected text");
  EXPECT_THAT(trace.entries(), ElementsAreArray(std::vector<std::string>{
      "desktop.selection_holder 42",
      "clipboard.read",
      "clipboard.read_all 64 MiB",
      "log INFO capture_selection: starting. Original clipboard len=9, source_window=42",
      "clipboard.write ''",
      "keyboard.create",
      "desktop.modifiers -> held",
      "sleep 50",
      "desktop.modifiers -> held",
      "sleep 50",
      "desktop.modifiers -> none",
      "log INFO capture_selection: all modifiers released after 100ms",
      "sleep 100",
      "key.release Shift",
      "key.release Alt",
      "key.release Meta",
      "key.release Control",
      "sleep 30",
      "log INFO capture_selection: restoring focus to source window 42",
      "desktop.set_foreground 42",
      "sleep 150",
      "log INFO capture_selection: sending Ctrl+C now",
      "key.press Control",
      "key.click C",
      "key.release Control",
      "sleep 50",
      "clipboard.read",
      "log INFO capture_selection: Ctrl+C succeeded after 50ms",
      "keyboard.destroyed",
  }));
  // The user's original text is set aside while the captured selection stays on the clipboard.
  EXPECT_EQ(stored.get(), "user text");
  EXPECT_EQ(app.clip.text, "selected text");
  EXPECT_EQ(clock.now_ms, 430u);
}

// One row of the table below: setup changes a fresh FakeApp, and the other fields are what the
// capture should yield.
struct Variation {
  const char* name;
  std::function<void(FakeApp&)> setup;
  std::string result;  // or the error text, see failed
  bool failed;
  // Compared with the fake clipboard's text afterwards; nullopt would mean no text on it.
  std::optional<std::string> clipboard_after;
  std::string stored_after;
  // Fake clock total. With no modifiers held the fixed waits are 100+30+150 = 280 ms; each copy
  // method polls every 50 ms and gives up after 1000 ms, so each method that fails adds 1000.
  std::uint64_t elapsed_ms;
  std::vector<std::string> logs;
};

// The len=9 is the length of "user text".
const std::string kStart = "INFO capture_selection: starting. Original clipboard len=9, source_window=42";
const std::string kReleased0 = "INFO capture_selection: all modifiers released after 0ms";
const std::string kRefocus = "INFO capture_selection: restoring focus to source window 42";
const std::string kSend = "INFO capture_selection: sending Ctrl+C now";
const std::string kTryInsert = "INFO capture_selection: Ctrl+C failed, trying Ctrl+Insert";
const std::string kAllFailed =
    "WARN capture_selection: ALL copy methods failed. Falling back to original clipboard.";

TEST_F(CaptureFixture, Variations) {
  const std::vector<Variation> cases = {
      {"ctrl+c copies", [](FakeApp&) {}, "selected text", false, "selected text", "user text", 330,
       {kStart, kReleased0, kRefocus, kSend, "INFO capture_selection: Ctrl+C succeeded after 50ms"}},
      {"only ctrl+insert copies",
       [](FakeApp& a) { a.desk.source_app = SourceApp::CopiesOnlyOnCtrlInsert; }, "selected text",
       false, "selected text", "user text", 280 + 1000 + 50,
       {kStart, kReleased0, kRefocus, kSend, kTryInsert,
        "INFO capture_selection: Ctrl+Insert succeeded after 50ms"}},
      {"nothing copies", [](FakeApp& a) { a.desk.source_app = SourceApp::CopiesNothing; },
       "user text", false, "user text", "user text", 280 + 2000,
       {kStart, kReleased0, kRefocus, kSend, kTryInsert, kAllFailed}},
      {"modifiers held past the 60 checks", [](FakeApp& a) { a.desk.held_checks = 1000; },
       "selected text", false, "selected text", "user text", 3000 + 330,
       {kStart, "WARN capture_selection: timed out waiting for modifier release (3s)", kRefocus,
        kSend, "INFO capture_selection: Ctrl+C succeeded after 50ms"}},
      {"clipboard unreadable",
       [](FakeApp& a) {
         // With the clipboard unreadable the original text counts as empty (len=0) and no poll can
         // see a copy, so both methods time out after 280 + 2000 ms and the empty original comes
         // back as the result.
         a.clip.unreadable = true;
       },
       "", false, "", "", 280 + 2000,
       {"INFO capture_selection: starting. Original clipboard len=0, source_window=42", kReleased0,
        kRefocus, kSend, kTryInsert, kAllFailed}},
      {"clipboard held no text", [](FakeApp& a) { a.clip.text.reset(); }, "selected text", false,
       "selected text", "", 330,
       {"INFO capture_selection: starting. Original clipboard len=0, source_window=42", kReleased0,
        kRefocus, kSend, "INFO capture_selection: Ctrl+C succeeded after 50ms"}},
      {"a selection of blanks is a capture", [](FakeApp& a) { a.desk.selection = "  \n "; },
       "  \n ", false, "  \n ", "user text", 330,
       {kStart, kReleased0, kRefocus, kSend, "INFO capture_selection: Ctrl+C succeeded after 50ms"}},
      {"no source window saved",
       [](FakeApp& a) {
         // With no saved window the refocus and its 150 ms sleep are left out: 100 + 30 + 50 = 180
         // ms.
         SOURCE_WINDOW = 0;
         a.desk.foreground = kSource;
       },
       "selected text", false, "selected text", "user text", 180,
       {"INFO capture_selection: starting. Original clipboard len=9, source_window=0", kReleased0,
        "WARN capture_selection: no source window saved!", kSend,
        "INFO capture_selection: Ctrl+C succeeded after 50ms"}},
      {"clearing fails: the old text is the capture", [](FakeApp& a) {
         // The clear before the keystroke fails, so "user text" stays on the clipboard; the first
         // poll after Ctrl+C reads it and it is taken as the copy after 50 ms, 330 in all.
         a.clip.unwritable = true;
         a.desk.source_app = SourceApp::CopiesNothing;
       },
       "user text", false, "user text", "user text", 330,
       {kStart, kReleased0, kRefocus, kSend, "INFO capture_selection: Ctrl+C succeeded after 50ms"}},
      {"the copy lands at the 20th read: 1000 ms",
       [](FakeApp& a) { a.clip.copy_lands_at_read = 20; }, "selected text", false, "selected text",
       "user text", 280 + 1000,
       {kStart, kReleased0, kRefocus, kSend, "INFO capture_selection: Ctrl+C succeeded after 1000ms"}},
      {"the copy lands at the 21st read: Ctrl+Insert finds it at once",
       [](FakeApp& a) { a.clip.copy_lands_at_read = 21; }, "selected text", false, "selected text",
       "user text", 280 + 1000 + 50,
       {kStart, kReleased0, kRefocus, kSend, kTryInsert,
        "INFO capture_selection: Ctrl+Insert succeeded after 50ms"}},
      {"the Ctrl+Insert key event fails: ignored, the poll still runs",
       [](FakeApp& a) {
         // fail_key matches the fake's "click Insert" operation; the failed event is not fatal,
         // and both polls run out: 280 + 2000 ms.
         a.desk.source_app = SourceApp::CopiesNothing;
         a.desk.fail_key = "click Insert";
       },
       "user text", false, "user text", "user text", 280 + 2000,
       {kStart, kReleased0, kRefocus, kSend, kTryInsert, kAllFailed}},
      {"simulator cannot be created: the clipboard comes back",
       [](FakeApp& a) { a.desk.keyboard_fails = true; }, "no input device", true, "user text",
       "user text", 0, {kStart}},
      {"ctrl+c key event fails: the clipboard comes back",
       [](FakeApp& a) { a.desk.fail_key = "click C"; }, "cannot send click C", true, "user text",
       "user text", 280, {kStart, kReleased0, kRefocus, kSend}},
  };
  // Each case starts from a fresh app, a zeroed clock, an empty trace and no remembered capture;
  // SOURCE_WINDOW is set again because one case sets it to 0.
  for (const Variation& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    clock.now_ms = 0;
    capture::forget_captured_selection();
    SOURCE_WINDOW = kSource;
    FakeApp fresh(trace);
    fresh.clip.text = "user text";
    fresh.desk.windows = {kSource, kOverlay};
    fresh.desk.foreground = kOverlay;
    // quiet keeps modifier checks out of the trace; these cases compare only log lines.
    fresh.desk.quiet = true;
    c.setup(fresh);

    auto r = run(fresh);
    // On a mismatch the message shows the result or the error text.
    ASSERT_EQ(bool(r), !c.failed) << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(fresh.clip.text, c.clipboard_after);
    EXPECT_EQ(stored.get(), c.stored_after);
    EXPECT_EQ(clock.now_ms, c.elapsed_ms);
    EXPECT_EQ(logs(), c.logs);
  }
}

// held_checks = 1000 outlasts the wait, so 60 checks of 50 ms make the 3 s in the warning, and the
// key-ups still follow it.
TEST_F(CaptureFixture, ModifierHeldThroughoutIsChecked60TimesAndKeyUpsStillGoOut) {
  app.desk.held_checks = 1000;
  ASSERT_TRUE(run());
  const auto lines = trace.entries();
  const auto checks = std::count_if(lines.begin(), lines.end(), [](auto& l) {
    return l.rfind("desktop.modifiers", 0) == 0;
  });
  EXPECT_EQ(checks, 60);
  auto warn = std::find(lines.begin(), lines.end(),
                        "log WARN capture_selection: timed out waiting for modifier release (3s)");
  ASSERT_NE(warn, lines.end());
  // The 60th check is followed by its sleep, then the warning, no further check.
  EXPECT_EQ(*(warn - 1), "sleep 50");
  EXPECT_EQ(*(warn - 2), "desktop.modifiers -> held");
  // The six lines after the warning are the same release sequence as after a wait that ends in
  // time.
  EXPECT_THAT(std::vector<std::string>(warn + 1, warn + 7),
              ElementsAre("sleep 100", "key.release Shift", "key.release Alt", "key.release Meta",
                          "key.release Control", "sleep 30"));
}

// Three held checks of any one modifier give 3 × 50 = 150 ms; logs()[0] is the start line, so [1]
// is the release line. held_checks is set again each round because the previous run used them up.
TEST_F(CaptureFixture, TheWaitCoversEachOfCtrlShiftAndAlt) {
  const std::pair<const char*, Modifiers> held[] = {
      {"ctrl", {true, false, false}}, {"shift", {false, true, false}}, {"alt", {false, false, true}}};
  for (const auto& [name, kind] : held) {
    SCOPED_TRACE(name);
    trace.clear();
    app.desk.quiet = true;
    app.desk.held_kind = kind;
    app.desk.held_checks = 3;
    ASSERT_TRUE(run());
    EXPECT_EQ(logs()[1], "INFO capture_selection: all modifiers released after 150ms");
  }
}

// The fake's click fails after the press, so Control is still down; the keyboard's destructor
// releases it, traced with "(destroyed)", before the clipboard gets its text back.
TEST_F(CaptureFixture, FailedCtrlCReleasesTheControlItPressed) {
  app.desk.fail_key = "click C";
  ASSERT_FALSE(run());
  const auto lines = trace.entries();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
              ElementsAre("key.press Control", "key.click C", "key.release Control (destroyed)",
                          "keyboard.destroyed", "clipboard.write 'user text'"));
}

// The first capture left "selected text" on the clipboard; the second capture does not set that
// aside, so the restore still brings back the user's text.
TEST_F(CaptureFixture, SecondCaptureKeepsTheUsersTextSetAside) {
  ASSERT_TRUE(run());
  app.desk.selection = "second selection";
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second selection");
  EXPECT_EQ(stored.get(), "user text");
  capture::restore_clipboard(app);
  EXPECT_EQ(app.clip.text, "user text");
}

// The second run falls back to what the clipboard held, the first capture's text, and the third
// fails at pressing Control; neither replaces the text set aside.
TEST_F(CaptureFixture, CapturesThatFindNothingAfterASuccessKeepTheUsersTextSetAside) {
  ASSERT_TRUE(run());
  app.desk.source_app = SourceApp::CopiesNothing;
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "selected text");  // the fallback: what the clipboard held
  app.desk.fail_key = "press Control";
  ASSERT_FALSE(run());
  EXPECT_EQ(stored.get(), "user text");
  EXPECT_EQ(app.clip.text, "selected text");
  capture::restore_clipboard(app);
  EXPECT_EQ(app.clip.text, "user text");
}

// Once the clipboard holds something other than the last capture, whether the user copied it or
// copy_to_clipboard put it there, the next capture sets that new text aside.
TEST_F(CaptureFixture, SecondCaptureAfterANewCopySetsTheNewTextAside) {
  ASSERT_TRUE(run());
  app.clip.text = "copied meanwhile";  // the user copied something else
  ASSERT_TRUE(run());
  EXPECT_EQ(stored.get(), "copied meanwhile");

  ASSERT_TRUE(capture::copy_to_clipboard(app, "the answer"));
  ASSERT_TRUE(run());
  EXPECT_EQ(stored.get(), "the answer");
}

// True when any trace line starts with prefix.
bool traced(const Journal& trace, const std::string& prefix) {
  const auto lines = trace.entries();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Where the source window's own application holds the selection proper, it
// is the capture; a terminal never gets a copy keystroke.
TEST_F(CaptureFixture, TheSelectionProperAndTerminals) {
  // keystrokes says whether key events and a refocus must appear in the trace.
  struct Case {
    const char* name;
    SelectionHolder holder;
    std::optional<std::string> selection;
    bool terminal;
    std::string result;
    bool keystrokes;
  } cases[] = {
      {"the window's application holds it", SelectionHolder::WindowsOwnClient, "picked", false, "picked", false},
      {"another application holds it", SelectionHolder::AnotherClient, "foreign", false, "selected text", true},
      {"held, but with no text", SelectionHolder::WindowsOwnClient, std::nullopt, false, "selected text", true},
      {"held, but empty", SelectionHolder::WindowsOwnClient, "", false, "selected text", true},
      {"a terminal with a selection", SelectionHolder::WindowsOwnClient, "word", true, "word", false},
      {"a terminal with nothing selected", SelectionHolder::Nobody, std::nullopt, true, "user text", false},
      {"a terminal, another's selection", SelectionHolder::AnotherClient, "foreign", true, "user text", false},
  };
  // The source window's own client holding non-empty text gives the capture directly; nullopt or
  // "" falls back to keystrokes. A terminal without its own client's selection yields the
  // clipboard's "user text".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring first ends the previous case's capture, so each case starts from the user's
    // clipboard.
    capture::restore_clipboard(app);
    trace.clear();
    app.clip.text = "user text";
    app.desk.holder = c.holder;
    app.clip.selection = c.selection;
    // Only kSource is marked as a terminal.
    app.desk.terminals = c.terminal ? std::set<WindowId>{kSource} : std::set<WindowId>{};
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(stored.get(), "user text");
    EXPECT_EQ(traced(trace, "key."), c.keystrokes);
    EXPECT_EQ(traced(trace, "desktop.set_foreground"), c.keystrokes);
    // A capture with no keystrokes never wrote the clipboard, and the restore writes nothing
    // either.
    if (!c.keystrokes) {
      EXPECT_FALSE(traced(trace, "clipboard.write"));
      capture::restore_clipboard(app);  // Escape: the clipboard stays with its owner
      EXPECT_FALSE(traced(trace, "clipboard.write"));
    }
  }
}

// After a keystroke capture, a capture of the selection proper in the same opening keeps "user
// text" set aside, not the captured text now on the clipboard.
TEST_F(CaptureFixture, ASelectionTakenAfterACopyInOneOpeningKeepsTheUsersTextToRestore) {
  ASSERT_TRUE(run());  // by keystroke: the selection is on the clipboard
  app.desk.holder = SelectionHolder::WindowsOwnClient;
  app.clip.selection = "picked";
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "picked");
  EXPECT_EQ(stored.get(), "user text");
  capture::restore_clipboard(app);
  EXPECT_EQ(app.clip.text, "user text");

  // The next opening finds the user's clipboard as it is.
  app.clip.text = "copied since";
  // After the restore, a new opening sets aside what the clipboard holds now.
  ASSERT_TRUE(run());
  EXPECT_EQ(stored.get(), "copied since");
}

// The program ends (Exit, a signal) with the overlay still open.
TEST_F(CaptureFixture, TheEndOfTheProgramWritesTheUsersTextBack) {
  // before sets up the state end_of_program meets; written_back says whether the user's text is
  // written back. hand_to_manager is expected in every case.
  struct Case {
    const char* name;
    std::function<void()> before;
    bool written_back;
  } cases[] = {
      {"a capture by keystroke, not dismissed", [&] { ASSERT_TRUE(run()); }, true},
      {"dismissed", [&] { ASSERT_TRUE(run()); capture::restore_clipboard(app); }, false},
      {"after Copy", [&] { ASSERT_TRUE(run()); ASSERT_TRUE(capture::copy_to_clipboard(app, "answer")); }, false},
      {"a capture of the selection proper",
       [&] {
         // The selection proper never touched the clipboard, so there is nothing to write back.
         app.desk.holder = SelectionHolder::WindowsOwnClient;
         app.clip.selection = "picked";
         ASSERT_TRUE(run());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring first closes a capture left by the previous case.
    capture::restore_clipboard(app);
    app.clip.text = "user text";
    app.desk.holder = SelectionHolder::Nobody;
    c.before();
    trace.clear();
    capture::end_of_program(app);
    EXPECT_EQ(traced(trace, "clipboard.write 'user text'"), c.written_back);
    EXPECT_TRUE(traced(trace, "clipboard.hand_to_manager"));
    if (c.written_back) EXPECT_EQ(app.clip.text, "user text");
  }
}

// The clipboard held more than text: an image, rich text.
struct FormsCase {
  // forms are what the clipboard offers besides text; too_big are forms that read_all leaves out
  // for size.
  const char* name;
  std::optional<std::string> text;
  std::vector<std::string> forms, too_big;
  SourceApp source_app;
  std::string result;
  std::string after_capture;  // the clipboard's text and forms, see board()
  std::string after_restore;
  std::vector<std::string> warnings;
};

TEST_F(CaptureFixture, OtherFormsOfTheClipboardAreSetAsideAndComeBack) {
  // Renders the clipboard as its quoted text, or "-" when it has none, followed by its forms, e.g.
  // "'user text' text/html".
  auto board = [](FakeClipboard& c) {
    std::string out = c.text ? "'" + *c.text + "'" : "-";
    for (auto& f : c.forms) out += " " + f;
    return out;
  };
  // The names of the forms left out follow this prefix, joined by ", ".
  const std::string kOver = "WARN capture_selection: clipboard forms over the 64 MiB bound are not set aside: ";
  // With nothing copied, an image-only clipboard gives "" and keeps its forms. After a capture the
  // clipboard holds only the captured text, and the restore brings text and forms back together,
  // minus any form over the bound.
  const std::vector<FormsCase> cases = {
      {"an image, captured", std::nullopt, {"image/png", "image/bmp"}, {}, SourceApp::CopiesOnCtrlC,
       "selected text", "'selected text'", "- image/png image/bmp", {}},
      {"an image, nothing copied", std::nullopt, {"image/png"}, {}, SourceApp::CopiesNothing, "",
       "- image/png", "- image/png", {kAllFailed}},
      {"rich text, captured", "user text", {"text/html", "text/rtf"}, {}, SourceApp::CopiesOnCtrlC,
       "selected text", "'selected text'", "'user text' text/html text/rtf", {}},
      {"rich text, nothing copied", "user text", {"text/html"}, {}, SourceApp::CopiesNothing,
       "user text", "'user text' text/html", "'user text' text/html", {kAllFailed}},
      {"a form over the bound is left out", "user text", {"image/png"}, {"image/bmp"},
       SourceApp::CopiesOnCtrlC, "selected text", "'selected text'", "'user text' image/png",
       {kOver + "image/bmp"}},
      {"every form over the bound: the text alone comes back", "user text", {}, {"image/bmp", "image/tiff"},
       SourceApp::CopiesOnCtrlC, "selected text", "'selected text'", "'user text'",
       {kOver + "image/bmp, image/tiff"}},
  };
  for (const FormsCase& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    capture::forget_captured_selection();
    FakeApp fresh(trace);
    fresh.clip.text = c.text;
    fresh.clip.forms = c.forms;
    fresh.clip.too_big = c.too_big;
    fresh.desk.windows = {kSource, kOverlay};
    fresh.desk.source_app = c.source_app;
    fresh.desk.quiet = true;

    auto r = run(fresh);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(board(fresh.clip), c.after_capture);
    std::vector<std::string> warnings;
    for (auto& l : logs())
      if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
    EXPECT_EQ(warnings, c.warnings);
    // The text set aside is the original text, "" when the clipboard had none.
    EXPECT_EQ(stored.get(), c.text.value_or(""));

    fresh.clip.too_big.clear();
    capture::restore_clipboard(fresh);
    EXPECT_EQ(board(fresh.clip), c.after_restore);
  }
}

// write_all fails for the forms, so the restore follows with a plain text write and the text alone
// comes back.
TEST_F(CaptureFixture, FormsThatCannotBeOfferedAgainLeaveTheText) {
  app.clip.forms = {"text/html"};
  app.clip.forms_unwritable = true;
  ASSERT_TRUE(run());
  trace.clear();
  capture::restore_clipboard(app);
  EXPECT_THAT(trace.entries(), ElementsAre("clipboard.write_all 'user text' text/html",
                                           "clipboard.write 'user text'"));
  EXPECT_EQ(app.clip.text, "user text");
}

// The capture works with no StoredClipboard registered.
TEST_F(CaptureFixture, WithoutStoredClipboardTheCaptureStillRuns) {
  register_stored_clipboard(nullptr);
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "selected text");
}

}  // namespace
}  // namespace kelvo::test
