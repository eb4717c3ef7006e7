// Paste-back and the clipboard commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/internal.h"
#include "clock.h"
#include "fakes.h"
#include "log_tap.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;

// Each test starts from a fresh capture state with an empty last result, source window 42 present
// but window 7 in front, and "the answer" on the fake clipboard; registering `stored` gives
// restore_clipboard a place to read set-aside text from.
struct PasteFixture : ::testing::Test {
  LogTap tap;
  Journal trace;
  FakeApp app{trace};
  FakeSleeper clock{trace};
  StoredClipboard stored;
  PasteFixture() {
    // Log lines caught by the tap join the journal's entries when flush_logs is called, so a trace
    // can check them in order with the fakes' calls.
    trace.logs = &tap;
    register_stored_clipboard(&stored);
    capture::start_afresh();
    LAST_RESULT().set("");
    SOURCE_WINDOW = 42;
    app.desk.windows = {42, 7};
    app.desk.foreground = 7;
    app.clip.text = "the answer";
  }
  // `stored` dies with the fixture, so its registration is cleared before a later test could reach
  // it.
  ~PasteFixture() override { register_stored_clipboard(nullptr); }
};

// Refocusing comes first: the window is checked, raised, given 150 ms and confirmed in front
// before any keyboard exists; Control is then held around the V click, and the keyboard is
// destroyed last.
TEST_F(PasteFixture, RefocusesThenSendsCtrlV) {
  ASSERT_TRUE(capture::paste_in_source(app, clock));
  trace.flush_logs();
  EXPECT_THAT(trace.entries(),
              ElementsAre("desktop.exists 42", "desktop.set_foreground 42", "sleep 150",
                          "desktop.foreground -> 42", "keyboard.create", "key.press Control",
                          "key.click V", "key.release Control", "keyboard.destroyed"));
  EXPECT_EQ(app.desk.selection, "the answer");
}

struct PasteFailure {
  const char* name;
  std::function<void(FakeApp&)> setup;
  std::string error;
};

// Every refusal must come before the first key event: a case passes only if no journal entry
// starts with "key.".
TEST_F(PasteFixture, NothingIsPastedIntoTheWrongWindow) {
  const std::vector<PasteFailure> cases = {
      {"no source window", [](FakeApp&) { SOURCE_WINDOW = 0; }, "No source window to paste into"},
      {"source window gone", [](FakeApp& a) { a.desk.windows = {7}; },
       "The source window no longer exists"},
      {"refocus refused", [](FakeApp& a) { a.desk.refocus_works = false; },
       "The source window did not take the focus"},
      {"simulator cannot be created", [](FakeApp& a) { a.desk.keyboard_fails = true; },
       "no input device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case keeps one case's broken desktop or keyboard from leaking into the
    // next; the shared journal is cleared instead.
    FakeApp fresh(trace);
    fresh.desk.windows = {42, 7};
    fresh.desk.foreground = 7;
    fresh.clip.text = "the answer";
    SOURCE_WINDOW = 42;
    trace.clear();
    c.setup(fresh);
    Status s = capture::paste_in_source(fresh, clock);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    const auto lines = trace.entries();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.rfind("key.", 0) == 0; }),
              0);
  }
}

TEST_F(PasteFixture, FailedKeyEventEndsThePasteAndReleasesControl) {
  // Only the V click fails, after Control was pressed, so the tail of the trace shows Control
  // still released and the keyboard destroyed.
  app.desk.fail_key = "click V";
  Status s = capture::paste_in_source(app, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cannot send click V");
  const auto lines = trace.entries();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("key.press Control", "key.click V", "key.release Control (destroyed)",
                          "keyboard.destroyed"));
}

// An empty text is written like any other; when the clipboard refuses, neither it nor LAST_RESULT
// changes.
TEST_F(PasteFixture, CopyToClipboard) {
  ASSERT_TRUE(capture::copy_to_clipboard(app, "rewritten"));
  EXPECT_EQ(app.clip.text, "rewritten");
  EXPECT_EQ(LAST_RESULT().get(), "rewritten");

  ASSERT_TRUE(capture::copy_to_clipboard(app, ""));
  EXPECT_EQ(app.clip.text, "");
  EXPECT_EQ(LAST_RESULT().get(), "");

  LAST_RESULT().set("kept");
  app.clip.text = "before";
  app.clip.unwritable = true;
  Status s = capture::copy_to_clipboard(app, "lost");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "clipboard is busy");
  EXPECT_EQ(app.clip.text, "before");
  EXPECT_EQ(LAST_RESULT().get(), "kept");
}

TEST_F(PasteFixture, RestoreClipboard) {
  // Nothing has been set aside yet, so the fixture's "the answer" is replaced by an empty text.
  capture::restore_clipboard(app);  // before any capture
  EXPECT_EQ(app.clip.text, "");

  stored.set("user text");
  trace.clear();
  capture::restore_clipboard(app);
  // Restoring does not use up the stored text: a second call writes it again, and `stored` still
  // holds it.
  capture::restore_clipboard(app);
  EXPECT_THAT(trace.entries(),
              ElementsAre("clipboard.write 'user text'", "clipboard.write 'user text'"));
  EXPECT_EQ(stored.get(), "user text");

  // With no stored clipboard registered, restoring makes no call at all.
  register_stored_clipboard(nullptr);
  trace.clear();
  capture::restore_clipboard(app);
  EXPECT_TRUE(trace.entries().empty());
}

}  // namespace
}  // namespace kelvo::test
