/*
 * Tests the shell handlers for tray menu items, pending navigation, the data-disk check, the main
 * window's close request and a second instance, plus the character counter used in their log
 * messages. Each test runs against a fresh FakeApp and reads back both the journal of platform
 * calls and the lines the real log facility wrote through LogCapture.
 */
#include "shell/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "fakes.h"
#include "log_capture.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HandlersTest : public ::testing::Test {
 protected:
  // Clears the pending navigation and the last result, which live outside the fixture and would
  // otherwise carry over from an earlier test, then starts logging to a fresh file.
  void SetUp() override {
    PENDING_NAV().set("");
    LAST_RESULT().set("");
    ASSERT_TRUE(logs.start());
  }
  std::vector<std::string> journal() { return app.journal.entries(); }

  FakeApp app;
  LogCapture logs;
};

TEST_F(HandlersTest, SettingsAndManagePromptsNavigateAndBringMainForward) {
  struct Case {
    const char* id;
    const char* target;
  };
  // Each menu id maps to a navigation target, "settings" to "settings" and "manage_prompts" to
  // "builder"; the event is emitted before main is looked up and raised.
  for (const Case c : {Case{"settings", "settings"}, Case{"manage_prompts", "builder"}}) {
    app.journal.clear();
    app.windows.clear();
    app.add_window("main");
    shell::on_tray_menu_event(app, c.id);
    // The payload is the target in double quotes, as a JSON string.
    const std::string payload = std::string("\"") + c.target + "\"";
    EXPECT_THAT(journal(), ElementsAre("app.emit navigate " + payload, "app.window main",
                                       "main.unminimize", "main.show", "main.focus"))
        << c.id;
    EXPECT_EQ(shell::check_nav(), c.target);
  }
}

// No failing step stops the ones after it, and without a main window only the emit and the lookup
// happen; the target is still stored and nothing is logged.
TEST_F(HandlersTest, FailuresAndAMissingMainDoNotStopTheSteps) {
  app.fail_emit = true;
  app.add_window("main").failing = {"unminimize", "show"};
  shell::on_tray_menu_event(app, "settings");
  EXPECT_THAT(journal(), ElementsAre("app.emit navigate \"settings\"", "app.window main",
                                     "main.unminimize", "main.show", "main.focus"));
  app.windows.clear();
  app.journal.clear();
  shell::on_tray_menu_event(app, "manage_prompts");
  EXPECT_THAT(journal(), ElementsAre("app.emit navigate \"builder\"", "app.window main"));
  EXPECT_EQ(shell::check_nav(), "builder");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// A later request overwrites an earlier one, and reading clears it, so the next read gives the
// empty string.
TEST_F(HandlersTest, CheckNavKeepsOnlyTheLatestRequestAndAnswersItOnce) {
  EXPECT_EQ(shell::check_nav(), "");
  shell::on_tray_menu_event(app, "manage_prompts");
  shell::on_tray_menu_event(app, "settings");
  EXPECT_EQ(shell::check_nav(), "settings");
  EXPECT_EQ(shell::check_nav(), "");
}

TEST_F(HandlersTest, CheckStorageTellsAFullDataDiskAndLogsItOncePerFilling) {
  struct Case {
    Result<std::uint64_t> free;
    std::optional<bool> room;  // none: the check fails
    bool logged;
  };
  // The warning is logged by the first check that finds less than kDataDiskLow free after one with
  // room, and kDataDiskLow itself still counts as room. A failed query answers an error and logs
  // nothing, and a later check with room lets the next full disk be logged again.
  const Case cases[] = {
      {shell::kDataDiskLow, true, false},
      {shell::kDataDiskLow - 1, false, true},
      {0, false, false},  // still full: said once
      {Result<std::uint64_t>::fail("gone"), std::nullopt, false},
      {std::uint64_t(1) << 40, true, false},
      {0, false, true},  // full again
  };
  std::size_t lines = logs.lines().size();
  for (const Case& c : cases) {
    app.free_bytes = c.free;
    auto got = shell::check_storage(app);
    ASSERT_EQ(bool(got), c.room.has_value());
    if (c.room) EXPECT_EQ(*got, *c.room);
    else EXPECT_EQ(got.error(), "Cannot tell the free space of the data folder: gone");
    const auto now = logs.lines();
    EXPECT_EQ(now.size() - lines, c.logged ? 1u : 0u);
    if (c.logged) EXPECT_NE(now.back().find("[WARN] The disk of the data folder is full"), std::string::npos) << now.back();
    lines = now.size();
  }
}

TEST_F(HandlersTest, CopyLastResult) {
  // Nothing copied yet: the clipboard is untouched and nothing is logged.
  shell::on_tray_menu_event(app, "copy_last");
  EXPECT_THAT(journal(), IsEmpty());

  // Five characters but six bytes in UTF-8, so the "5 chars" in the log lines below comes from
  // count_chars, not from the byte size.
  LAST_RESULT().set("héllo");
  shell::on_tray_menu_event(app, "copy_last");
  EXPECT_EQ(app.clip.text, "héllo");

  // A failed write is reported as one, never as a copy.
  app.clip.unwritable = true;
  shell::on_tray_menu_event(app, "copy_last");
  EXPECT_THAT(logs.lines(),
              ElementsAre("[app_lib][INFO] Copied last result (5 chars) to clipboard",
                          "[app_lib][WARN] Failed to copy last result (5 chars) to clipboard: "
                          "clipboard is busy"));
}

TEST_F(HandlersTest, QuitExitsWithZeroAndOtherIdsDoNothing) {
  // Ids must match exactly: another case, an empty id or a trailing space is ignored with no
  // platform call.
  for (const char* id : {"sep", "Quit", "", "copy_last "}) shell::on_tray_menu_event(app, id);
  EXPECT_FALSE(app.exit_code);
  EXPECT_THAT(journal(), IsEmpty());
  shell::on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(HandlersTest, CloseRequestOnMainHidesIt) {
  auto& main = app.add_window("main");
  main.visible = true;
  main.failing = {"hide"};  // dropped, the window still stays
  shell::install_main_window_handler(app.windows["main"]);
  ASSERT_TRUE(main.close_handler);
  // The handler answers true even though hide failed, and it logs the interception once.
  EXPECT_TRUE(main.close_handler());
  EXPECT_THAT(logs.lines(),
              ElementsAre("[app_lib][INFO] Main window close intercepted \u2192 hidden instead of destroyed"));
  EXPECT_THAT(journal(), ElementsAre("main.on_close_requested", "main.hide"));
}

TEST_F(HandlersTest, SecondInstanceShowsAndFocusesMain) {
  app.add_window("main").failing = {"show"};
  // The failed show does not stop the focus, and neither the arguments nor the folder change the
  // steps.
  shell::on_second_instance(app, {"kelvo", "--autostarted"}, "/");
  EXPECT_THAT(journal(), ElementsAre("app.window main", "main.show", "main.focus"));
  app.windows.clear();
  // Without a main window no window call is made, yet the same line is logged again.
  shell::on_second_instance(app, {}, "");
  const std::string line = "[app_lib][INFO] Second instance detected \u2014 focused existing window";
  EXPECT_THAT(logs.lines(), ElementsAre(line, line));
}

TEST(CountChars, CountsUnicodeScalarValues) {
  EXPECT_EQ(shell::count_chars(""), 0u);
  EXPECT_EQ(shell::count_chars("héllo"), 5u);
  // A three-byte and a four-byte UTF-8 sequence count as two characters.
  EXPECT_EQ(shell::count_chars("\u2500\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace kelvo::test
