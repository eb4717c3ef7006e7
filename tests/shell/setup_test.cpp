/*
 * Exercises shell::setup_app against a FakeApp and a LogCapture, checking the order of its steps,
 * its log lines, the global hotkey and the tray it builds. The fixture wires each SetupConfig
 * callback to append to app.journal, so one list interleaves the callbacks with the fake app's own
 * records and shows the whole order. CURRENT_HOTKEY is process-wide state, so SetUp resets it to
 * DEFAULT_HOTKEY before every run. The cases cover the full path, missing windows, a failing
 * hotkey, services that could not start, and the failures that make setup return an error.
 */
#include "shell/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "log_capture.h"
#include "shell/handlers.h"
#include "state/state.h"
#include "shell/tray_icon.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SetupTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Without this reset, a hotkey cleared by an earlier test would carry into the next test's
    // expectations.
    CURRENT_HOTKEY().set(DEFAULT_HOTKEY);
    app.add_window("overlay");
    app.add_window("main");
    // Journals before starting the capture, so "log.start" marks where logging began in the step
    // order; the capture's status is returned as is.
    config.start_log = [this] {
      app.journal.add("log.start");
      return logs.start();
    };
    // Returns the mouse_trigger field, so a case can make this step fail by setting that field
    // before run().
    config.start_mouse_trigger = [this](platform::App& a) {
      EXPECT_EQ(&a, &app);
      app.journal.add("start_mouse_trigger");
      return mouse_trigger;
    };
    config.end_trigger_hold = [this](platform::App& a, const std::string& why) {
      EXPECT_EQ(&a, &app);
      app.journal.add("end_trigger_hold " + why);
    };
    config.has_default_icon = true;
    config.tray_icon_png = shell::TRAY_ICON_PNG;
  }
  Status run() { return shell::setup_app(app, config); }

  FakeApp app;
  LogCapture logs;
  shell::SetupConfig config;
  Status mouse_trigger;
};

TEST_F(SetupTest, RunsItsStepsInOrder) {
  ASSERT_TRUE(run());
  // The expected order is log, both window lookups, the main window's two handlers, hotkey parse
  // and register, the mouse trigger, then the icon decode and the tray build; the decode entry
  // carries the PNG's byte count.
  EXPECT_THAT(app.journal.entries(),
              ElementsAre("log.start", "app.window overlay", "app.window main",
                          "main.on_close_requested", "main.on_page_away",
                          "hotkeys.parse 'Ctrl+Shift+Alt+K'",
                          "hotkeys.register Ctrl+Shift+Alt+K", "start_mouse_trigger",
                          "app.decode_png " + std::to_string(shell::TRAY_ICON_PNG.size()),
                          "app.build_tray"));
  EXPECT_THAT(logs.lines(), ElementsAre("[app_lib][INFO] Overlay window found at startup",
                                        "[app_lib][INFO] Main window found at startup",
                                        "[app_lib][INFO] Shortcut Ctrl+Shift+Alt+K registered successfully"));
  EXPECT_EQ(CURRENT_HOTKEY().get(), "Ctrl+Shift+Alt+K");
  EXPECT_EQ(app.tray_tooltip, "Kelvo");
  ASSERT_EQ(app.tray_menu.size(), 5u);
  const std::pair<const char*, const char*> items[] = {{"manage_prompts", "Manage Prompts"},
                                                       {"settings", "Settings"},
                                                       {"copy_last", "Copy Last Result"},
                                                       {"sep", "─────────"},
                                                       {"quit", "Exit"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(app.tray_menu[i].id, items[i].first);
    EXPECT_EQ(app.tray_menu[i].label, items[i].second);
    // Only the separator at index 3 is disabled.
    EXPECT_EQ(app.tray_menu[i].enabled, i != 3);
  }
  // The installed handlers are the shell's.
  app.tray_handler("quit");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(app.fake_window("main").close_handler());
  // What the recorders held ends with the main window's page.
  app.journal.clear();
  // Clearing first leaves only what the away handler records: it forwards its reason to
  // end_trigger_hold.
  app.fake_window("main").away_handler("the main window was hidden");
  EXPECT_THAT(app.journal.entries(), ElementsAre("end_trigger_hold the main window was hidden"));
}

TEST_F(SetupTest, MissingWindowsAreOnlyLogged) {
  // With no windows, setup still succeeds; the expected lines hold a warning for the overlay only
  // and no line for the main window, and the tray is still built.
  app.windows.clear();
  ASSERT_TRUE(run());
  EXPECT_THAT(logs.lines(), ElementsAre("[app_lib][WARN] Overlay window NOT found at startup",
                                        "[app_lib][INFO] Shortcut Ctrl+Shift+Alt+K registered successfully"));
  EXPECT_FALSE(app.tray_menu.empty());
}

TEST_F(SetupTest, AHotkeyThatFailsIsLoggedAndNotClaimed) {
  struct Case {
    std::optional<std::string> parse_error;
    std::set<std::string> taken;
    const char* line;
  };
  const Case cases[] = {
      {"unknown key", {}, "[app_lib][ERROR] Failed to parse shortcut string"},
      {{}, {"Ctrl+Shift+Alt+K"},
       "[app_lib][ERROR] Failed to register shortcut: taken by another program"},
  };
  // Each case uses a fresh FakeApp and its own log file, in a folder named after the expected
  // line, so the file read back holds only that case's output.
  for (const auto& c : cases) {
    FakeApp fresh;
    fresh.keys.parse_error = c.parse_error;
    fresh.keys.taken = c.taken;
    CURRENT_HOTKEY().set(DEFAULT_HOTKEY);
    // The fixture's capture is already running; stopping it lets log::start open this case's file.
    log::stop();
    shell::SetupConfig cfg = config;
    // A mouse step that succeeds without journaling keeps the hotkey failure the only thing under
    // test.
    cfg.start_mouse_trigger = [](platform::App&) { return Status::ok(); };
    cfg.start_log = [&] { return log::start((logs.dir.path() / c.line).string(), "Kelvo.log"); };
    ASSERT_TRUE(shell::setup_app(fresh, cfg));
    const std::string text = read_file(logs.dir.path() / c.line / "Kelvo.log");
    // Matching the line with its newline checks that nothing follows it on that line.
    EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("registered successfully"), std::string::npos);
    // A later register_hotkey of the default text must really register it.
    EXPECT_EQ(CURRENT_HOTKEY().get(), "");
    EXPECT_FALSE(fresh.tray_menu.empty());
  }
}

TEST_F(SetupTest, AServiceThatCouldNotStartIsLoggedWithItsReason) {
  // Such a service fails every call with its reason, parsing included.
  app.keys.unavailable = "global hotkeys need an X11 display";
  // Parsing fails with the same reason, yet the expected log holds one hotkey line, the
  // unavailability, and no parse error.
  app.keys.parse_error = app.keys.unavailable;
  app.desk.unavailable = "cannot connect to the X display";
  ASSERT_TRUE(run());
  EXPECT_THAT(logs.lines(),
              ElementsAre("[app_lib][INFO] Overlay window found at startup",
                          "[app_lib][INFO] Main window found at startup",
                          "[app_lib][ERROR] Global hotkeys are unavailable: global hotkeys need an X11 display",
                          "[app_lib][ERROR] Capture and paste-back are unavailable: cannot connect to the X display"));
  EXPECT_EQ(CURRENT_HOTKEY().get(), "");
  EXPECT_FALSE(app.tray_menu.empty());
}

TEST_F(SetupTest, FailuresThatEndTheProgram) {
  struct Case {
    const char* what;
    std::function<void(SetupTest&)> arrange;
    std::string error;
    const char* last_step;
  };
  // Each case names the journal entry setup reached last; nullptr means nothing was journaled,
  // since the replaced start_log records nothing and fails first.
  const Case cases[] = {
      {"log", [](SetupTest& t) { t.config.start_log = [] { return Status::fail("cannot create the log folder"); }; },
       "cannot create the log folder", nullptr},
      {"mouse", [](SetupTest& t) { t.mouse_trigger = Status::fail("cannot start the mouse-hook thread"); },
       "cannot start the mouse-hook thread", "start_mouse_trigger"},
      {"icon", [](SetupTest& t) { t.config.has_default_icon = false; },
       "a default window icon must be set in the application configuration", "start_mouse_trigger"},
      {"decode", [](SetupTest& t) { t.app.fail_decode = true; }, "failed to load tray icon",
       "app.decode_png"},
      {"tray", [](SetupTest& t) { t.app.fail_tray = true; }, "no tray", "app.build_tray"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so each pass tears it down and sets it up by hand, also
    // resetting the failure flags and mouse_trigger that SetUp does not touch.
    SetupTest::TearDown();
    log::stop();
    app.journal.clear();
    app.fail_decode = app.fail_tray = false;
    mouse_trigger = Status::ok();
    SetUp();
    c.arrange(*this);
    Status s = run();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
    auto journal = app.journal.entries();
    if (!c.last_step) {
      EXPECT_THAT(journal, IsEmpty()) << c.what;
    } else {
      ASSERT_FALSE(journal.empty());
      // rfind(prefix, 0) == 0 is a prefix test, needed because the decode entry ends with the
      // PNG's size; the icon case shows the default-icon check falls between the mouse trigger and
      // the decode.
      EXPECT_EQ(journal.back().rfind(c.last_step, 0), 0u) << c.what << ": " << journal.back();
    }
  }
}

}  // namespace
}  // namespace kelvo::test
