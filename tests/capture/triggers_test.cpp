// The keyboard trigger, the hotkey change and the mouse trigger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "capture/capture.h"
#include "capture/internal.h"
#include "fakes.h"
#include "log_tap.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The trigger flags and settings are globals that outlive a test, so each is reset here;
// DEFAULT_HOTKEY is the text in force, the fake already has Ctrl+Shift+Alt+K registered, and an
// overlay window exists for a press to show.
struct TriggerFixture : ::testing::Test {
  LogTap tap;
  Journal trace;
  FakeApp app{trace};
  TriggerFixture() {
    trace.logs = &tap;
    SOURCE_WINDOW = 0;
    SHORTCUT_TRIGGERED = false;
    MOUSE_TRIGGER_PENDING = false;
    MOUSE_BUTTON = 0;
    MOUSE_MODIFIERS = 0;
    OVERLAY_OPEN = false;
    TRIGGERS_HELD = false;
    CURRENT_HOTKEY().set(DEFAULT_HOTKEY);
    app.keys.registered = {"Ctrl+Shift+Alt+K"};
    app.add_window("overlay");
  }
  // Moves the tapped log lines into the journal so they can be compared with the fakes' calls.
  void settle() { trace.flush_logs(); }
};

// A press reads the foreground window once and saves it before anything is logged or shown; the
// overlay is put on top before it is shown, and the announcement comes last.
TEST_F(TriggerFixture, PressSavesTheWindowShowsTheOverlayAndAnnounces) {
  app.desk.foreground = 99;
  capture::on_global_shortcut(app, {}, KeyState::Pressed);
  settle();
  EXPECT_EQ(SOURCE_WINDOW.load(), 99u);
  EXPECT_TRUE(SHORTCUT_TRIGGERED.load());
  EXPECT_THAT(trace.entries(), ElementsAre("desktop.foreground -> 99",
                                           "log INFO Shortcut pressed - saved source window 99",
                                           "app.window overlay", "overlay.set_always_on_top true",
                                           "overlay.show", "app.emit trigger-shortcut null"));
}

TEST_F(TriggerFixture, ReleaseDoesNothing) {
  SOURCE_WINDOW = 5;
  // Only KeyState::Pressed acts: a release leaves the saved window at 5, the flag down and the
  // journal empty.
  capture::on_global_shortcut(app, {}, KeyState::Released);
  settle();
  EXPECT_EQ(SOURCE_WINDOW.load(), 5u);
  EXPECT_FALSE(SHORTCUT_TRIGGERED.load());
  EXPECT_THAT(trace.entries(), IsEmpty());
}

// Neither a refused show nor a missing overlay stops the announcement: both presses still emit it,
// and the second saves foreground 0 as its source.
TEST_F(TriggerFixture, TwoPressesNoForegroundAndNoOverlay) {
  app.fake_window("overlay").failing = {"show"};
  app.desk.foreground = 11;
  capture::on_global_shortcut(app, {}, KeyState::Pressed);
  app.desk.foreground = 0;
  app.windows.erase("overlay");
  capture::on_global_shortcut(app, {}, KeyState::Pressed);
  settle();
  EXPECT_EQ(SOURCE_WINDOW.load(), 0u);
  EXPECT_TRUE(SHORTCUT_TRIGGERED.load());
  const auto lines = trace.entries();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "app.emit trigger-shortcut null"), 2);
  EXPECT_EQ(lines.back(), "app.emit trigger-shortcut null");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "log INFO Shortcut pressed - saved source window 0"),
            lines.end());
}

// A second trigger on the open overlay keeps the application it opened on;
// Kelvo's main window is a source like any other while the overlay is closed.
TEST_F(TriggerFixture, OwnWindowInFrontKeepsTheSourceOnlyWhileTheOverlayIsOpen) {
  app.desk.own = {500, 600};
  app.desk.quiet = true;
  // `open` is whether the overlay is open at the press and `saved` is the source expected after
  // it; 500 and 600 are Kelvo's own windows, as desk.own lists them.
  struct Case {
    const char* name;
    WindowId foreground;
    bool open;
    WindowId saved;
  } cases[] = {
      {"overlay in front of its opening", 500, true, 42},
      {"main window in front of an opening", 600, true, 42},
      {"main window, nothing open", 600, false, 600},
      {"another application", 77, true, 77},
  };
  for (const auto& c : cases) {
    // Both triggers follow the same rule, so each case runs once by hotkey and once by mouse, each
    // time from source 42.
    for (bool mouse : {false, true}) {
      SOURCE_WINDOW = 42;
      OVERLAY_OPEN = c.open;
      app.desk.foreground = c.foreground;
      if (mouse) {
        // Button setting 1 with no modifiers is a plain middle click, as the MouseMatcher table
        // shows, so the hook takes this press as a trigger.
        MOUSE_BUTTON = 1;
        capture::mouse_hook_proc(app.desk, {true, MouseButton::Middle});
      } else {
        capture::on_global_shortcut(app, {}, KeyState::Pressed);
      }
      EXPECT_EQ(SOURCE_WINDOW.load(), c.saved) << c.name << (mouse ? " (mouse)" : " (hotkey)");
    }
  }
  settle();
  const auto lines = trace.entries();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "log INFO Shortcut pressed - kept source window 42 (Kelvo's window 500 is in front)"),
            lines.end());
  // No trigger closes the overlay: the last case left OVERLAY_OPEN true.
  EXPECT_TRUE(OVERLAY_OPEN.load());
}

// `taken` lists the combinations the fake refuses; `answer` is the returned text or error, and
// `service_calls` the exact journal expected.
struct HotkeyCase {
  const char* name;
  std::string current;
  std::string asked;
  std::vector<std::string> taken;
  std::string answer;  // value or error text
  bool ok;
  std::string current_after;
  std::vector<std::string> registered_after;
  std::vector<std::string> service_calls;
};

TEST_F(TriggerFixture, RegisterHotkey) {
  // A changed text runs in a fixed order: parse the asked text, parse the current one, unregister
  // it, register the new one. A refusal registers the old one again; if that fails too, the
  // current text becomes empty, and a later request then registers without unregistering. Texts
  // are compared as written, so a case change alone registers the same keys again.
  const std::vector<HotkeyCase> cases = {
      {"same text: nothing touched", "Ctrl+Shift+Alt+K", "Ctrl+Shift+Alt+K", {}, "Ctrl+Shift+Alt+K",
       true, "Ctrl+Shift+Alt+K", {"Ctrl+Shift+Alt+K"}, {"hotkeys.parse 'Ctrl+Shift+Alt+K'"}},
      {"another key", "Ctrl+Shift+Alt+K", "Ctrl+Alt+J", {}, "Ctrl+Alt+J", true, "Ctrl+Alt+J",
       {"Ctrl+Alt+J"},
       {"hotkeys.parse 'Ctrl+Alt+J'", "hotkeys.parse 'Ctrl+Shift+Alt+K'",
        "hotkeys.unregister Ctrl+Shift+Alt+K", "hotkeys.register Ctrl+Alt+J",
        "log INFO Hotkey changed: Ctrl+Shift+Alt+K \u2192 Ctrl+Alt+J"}},
      {"case change registers the same keys again", "Ctrl+Shift+Alt+K", "ctrl+shift+alt+k", {},
       "ctrl+shift+alt+k", true, "ctrl+shift+alt+k", {"Ctrl+Shift+Alt+K"},
       {"hotkeys.parse 'ctrl+shift+alt+k'", "hotkeys.parse 'Ctrl+Shift+Alt+K'",
        "hotkeys.unregister Ctrl+Shift+Alt+K", "hotkeys.register Ctrl+Shift+Alt+K",
        "log INFO Hotkey changed: Ctrl+Shift+Alt+K \u2192 ctrl+shift+alt+k"}},
      {"invalid", "Ctrl+Shift+Alt+K", "Ctrl+Bogus+K", {}, "Invalid shortcut 'Ctrl+Bogus+K': unknown modifier",
       false, "Ctrl+Shift+Alt+K", {"Ctrl+Shift+Alt+K"}, {"hotkeys.parse 'Ctrl+Bogus+K'"}},
      {"empty", "Ctrl+Shift+Alt+K", "", {}, "Invalid shortcut '': unknown key", false,
       "Ctrl+Shift+Alt+K", {"Ctrl+Shift+Alt+K"}, {"hotkeys.parse ''"}},
      {"refused: the old hotkey is registered again", "Ctrl+Shift+Alt+K", "Ctrl+Alt+J",
       {"Ctrl+Alt+J"}, "Failed to register 'Ctrl+Alt+J': taken by another program", false,
       "Ctrl+Shift+Alt+K", {"Ctrl+Shift+Alt+K"},
       {"hotkeys.parse 'Ctrl+Alt+J'", "hotkeys.parse 'Ctrl+Shift+Alt+K'",
        "hotkeys.unregister Ctrl+Shift+Alt+K", "hotkeys.register Ctrl+Alt+J",
        "hotkeys.register Ctrl+Shift+Alt+K",
        "log WARN Failed to register 'Ctrl+Alt+J': taken by another program"}},
      {"refused and the old one cannot come back: its text is forgotten", "Ctrl+Shift+Alt+K",
       "Ctrl+Alt+J", {"Ctrl+Alt+J", "Ctrl+Shift+Alt+K"},
       "Failed to register 'Ctrl+Alt+J': taken by another program", false, "", {},
       {"hotkeys.parse 'Ctrl+Alt+J'", "hotkeys.parse 'Ctrl+Shift+Alt+K'",
        "hotkeys.unregister Ctrl+Shift+Alt+K", "hotkeys.register Ctrl+Alt+J",
        "hotkeys.register Ctrl+Shift+Alt+K",
        "log WARN Hotkey 'Ctrl+Shift+Alt+K' could not be registered again",
        "log WARN Failed to register 'Ctrl+Alt+J': taken by another program"}},
      {"current text empty after a failed start: registers for real", "", "Ctrl+Shift+Alt+K", {},
       "Ctrl+Shift+Alt+K", true, "Ctrl+Shift+Alt+K", {"Ctrl+Shift+Alt+K"},
       {"hotkeys.parse 'Ctrl+Shift+Alt+K'", "hotkeys.register Ctrl+Shift+Alt+K",
        "log INFO Hotkey changed:  \u2192 Ctrl+Shift+Alt+K"}},
  };
  for (const HotkeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    CURRENT_HOTKEY().set(c.current);
    app.keys.registered.clear();
    // An empty current text stands for a hotkey that is not registered, so the fake then starts
    // with nothing.
    if (!c.current.empty()) app.keys.registered = {"Ctrl+Shift+Alt+K"};
    app.keys.taken = {c.taken.begin(), c.taken.end()};
    auto r = capture::register_hotkey(app, c.asked);
    settle();
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(r ? *r : r.error(), c.answer);
    EXPECT_EQ(CURRENT_HOTKEY().get(), c.current_after);
    EXPECT_EQ(std::vector<std::string>(app.keys.registered.begin(), app.keys.registered.end()),
              c.registered_after);
    EXPECT_EQ(trace.entries(), c.service_calls);
  }
}

TEST_F(TriggerFixture, RefusedHotkeyThenTheOldTextStillWorks) {
  app.keys.taken = {"Ctrl+Alt+J"};
  // The refusal left the old text current and registered, so asking for it again succeeds and
  // leaves the registration as it was.
  ASSERT_FALSE(capture::register_hotkey(app, "Ctrl+Alt+J"));
  auto again = capture::register_hotkey(app, "Ctrl+Shift+Alt+K");
  ASSERT_TRUE(again);
  EXPECT_EQ(app.keys.registered, std::set<std::string>{"Ctrl+Shift+Alt+K"});
}

// A recorder records: the hotkey's key is let go and neither trigger fires;
// afterwards the hotkey in force (a text recorded meanwhile included) is back.
TEST_F(TriggerFixture, HeldTriggersLetTheHotkeyGoAndFireNothing) {
  // With the mouse trigger set to a plain middle click, the hold must also keep the hook from
  // firing.
  MOUSE_BUTTON = 1;
  ASSERT_TRUE(capture::hold_triggers(app, true));
  EXPECT_THAT(app.keys.registered, IsEmpty());
  ASSERT_TRUE(capture::hold_triggers(app, true));  // twice is once
  capture::on_global_shortcut(app, {}, KeyState::Pressed);
  capture::mouse_hook_proc(app.desk, {true, MouseButton::Middle});
  EXPECT_FALSE(SHORTCUT_TRIGGERED.load());
  EXPECT_FALSE(MOUSE_TRIGGER_PENDING.load());

  ASSERT_TRUE(capture::register_hotkey(app, "Ctrl+Shift+Alt+K"));  // the one in force, again
  ASSERT_TRUE(capture::hold_triggers(app, false));
  EXPECT_EQ(app.keys.registered, std::set<std::string>{"Ctrl+Shift+Alt+K"});
  capture::on_global_shortcut(app, {}, KeyState::Pressed);
  EXPECT_TRUE(SHORTCUT_TRIGGERED.load());

  // Taken meanwhile: the error says so, and asking for it again registers it.
  ASSERT_TRUE(capture::hold_triggers(app, true));
  app.keys.taken = {"Ctrl+Shift+Alt+K"};
  // Releasing the hold registers the hotkey in force again, so a taken combination makes the
  // release fail with register_hotkey's own error.
  auto back = capture::hold_triggers(app, false);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "Failed to register 'Ctrl+Shift+Alt+K': taken by another program");
  app.keys.taken.clear();
  // The failed release did not leave the text counted as registered: unlike the same-text case of
  // RegisterHotkey, this call does register it.
  ASSERT_TRUE(capture::register_hotkey(app, "Ctrl+Shift+Alt+K"));
  EXPECT_EQ(app.keys.registered, std::set<std::string>{"Ctrl+Shift+Alt+K"});
}

// The page that held the triggers is gone: the hold ends and says so; with
// no hold in force nothing happens at all.
TEST_F(TriggerFixture, AHoldEndsWhenItsPageCanNoLongerEndIt) {
  const std::string why = "the main window's page was loaded anew";
  struct Case {
    const char* what;
    bool held;
    std::vector<std::string> calls;
  } cases[] = {
      {"held", true,
       {"hotkeys.parse 'Ctrl+Shift+Alt+K'", "hotkeys.register Ctrl+Shift+Alt+K",
        "log INFO Trigger hold ended: " + why}},
      {"not held", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts unheld and registered, whatever the case before left.
    TRIGGERS_HELD = false;
    app.keys.registered = {"Ctrl+Shift+Alt+K"};
    if (c.held) {
      ASSERT_TRUE(capture::hold_triggers(app, true));
    }
    settle();
    trace.clear();
    // With a hold in force, ending it registers the current hotkey again and logs the reason;
    // without one, it makes no call. Either way TRIGGERS_HELD ends false and the hotkey fires.
    capture::end_trigger_hold(app, why);
    settle();
    EXPECT_EQ(trace.entries(), c.calls);
    EXPECT_FALSE(TRIGGERS_HELD.load());
    EXPECT_EQ(app.keys.registered, std::set<std::string>{"Ctrl+Shift+Alt+K"});
    capture::on_global_shortcut(app, {}, KeyState::Pressed);
    // exchange lowers the flag, so the next case's press is seen anew.
    EXPECT_TRUE(SHORTCUT_TRIGGERED.exchange(false)) << "the hotkey fires again";
  }
}

struct MouseParseCase {
  std::string text;
  bool ok;
  // The setting pairs a modifier mask with a button code, as the table shows: Ctrl 1, Shift 2, Alt
  // 4; button 0 for off, 1 middle, 2 XButton1, 3 XButton2.
  capture::MouseSetting setting;
  std::string error;
};

TEST(MouseHotkeyParse, Table) {
  // Tokens are split on '+', trimmed and matched without regard to case, and short names are
  // accepted: " ctrl +  shift+x2 " gives mask 1|2 = 3 and button 3. A repeated modifier counts
  // once, a later button replaces an earlier one, and an empty text turns the trigger off, while a
  // blank or empty token is an error; unknown tokens are reported upper-cased.
  const std::vector<MouseParseCase> cases = {
      {"", true, {0, 0}, ""},
      {"Ctrl+MiddleClick", true, {1, 1}, ""},
      {"MiddleClick", true, {0, 1}, ""},
      {"Ctrl+Shift+Alt+XButton1", true, {7, 2}, ""},
      {"Alt+XButton2", true, {4, 3}, ""},
      {"control+middle", true, {1, 1}, ""},
      {" ctrl +  shift+x2 ", true, {3, 3}, ""},
      {"Ctrl+Ctrl+X1", true, {1, 2}, ""},
      {"MiddleClick+XButton1", true, {0, 2}, ""},
      {"Ctrl+Shift", false, {}, "No mouse button specified"},
      {"Ctrl+Wheel", false, {}, "Unknown token in mouse hotkey: WHEEL"},
      {"Ctrl+", false, {}, "Unknown token in mouse hotkey: "},
      {"Ctrl++Middle", false, {}, "Unknown token in mouse hotkey: "},
      {" ", false, {}, "Unknown token in mouse hotkey: "},
      {"Super+Middle", false, {}, "Unknown token in mouse hotkey: SUPER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto r = capture::parse_mouse_hotkey(c.text);
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) EXPECT_EQ(*r, c.setting);
    else EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(TriggerFixture, RegisterMouseHotkeyKeepsTheSettingOnErrorAndLogs) {
  // The text is returned exactly as given, spaces included, and the log line keeps them too.
  auto set = capture::register_mouse_hotkey(" ctrl + MiddleClick");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, " ctrl + MiddleClick");
  EXPECT_EQ(MOUSE_MODIFIERS.load(), 1u);
  EXPECT_EQ(MOUSE_BUTTON.load(), 1u);

  auto bad = capture::register_mouse_hotkey("Ctrl+Wheel");
  ASSERT_FALSE(bad);
  // A rejected text leaves the previous button in force.
  EXPECT_EQ(MOUSE_BUTTON.load(), 1u);

  // Clearing is accepted and logged each time, even when the trigger is already off.
  for (int i = 0; i < 2; ++i) {
    auto cleared = capture::register_mouse_hotkey("");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, "");
  }
  EXPECT_EQ(MOUSE_MODIFIERS.load(), 0u);
  EXPECT_EQ(MOUSE_BUTTON.load(), 0u);
  trace.flush_logs();
  EXPECT_THAT(trace.entries(), ElementsAre("log INFO Mouse hotkey set:  ctrl + MiddleClick",
                                           "log INFO Mouse hotkey cleared",
                                           "log INFO Mouse hotkey cleared"));
}

struct MatchCase {
  const char* name;
  capture::MouseSetting setting;
  MouseEvent event;
  Modifiers held;
  bool matches;
};

// Modifiers must match exactly: an extra Alt fails just as a missing Shift does. Only presses
// count, the button must be the one set, and setting {0, 0} matches nothing.
TEST(MouseMatcher, ExactModifiers) {
  using B = MouseButton;
  const Modifiers none{}, ctrl{true, false, false}, ctrl_shift{true, true, false},
      all{true, true, true};
  const std::vector<MatchCase> cases = {
      {"middle alone, nothing held", {0, 1}, {true, B::Middle}, none, true},
      {"middle alone, ctrl held", {0, 1}, {true, B::Middle}, ctrl, false},
      {"ctrl+middle", {1, 1}, {true, B::Middle}, ctrl, true},
      {"ctrl+middle, nothing held", {1, 1}, {true, B::Middle}, none, false},
      {"ctrl+shift+middle with alt too", {3, 1}, {true, B::Middle}, all, false},
      {"ctrl+shift+middle with ctrl only", {3, 1}, {true, B::Middle}, ctrl, false},
      {"ctrl+shift+middle", {3, 1}, {true, B::Middle}, ctrl_shift, true},
      {"release never matches", {1, 1}, {false, B::Middle}, ctrl, false},
      {"other button", {1, 1}, {true, B::Other}, ctrl, false},
      {"x1 set, x2 clicked", {1, 2}, {true, B::X2}, ctrl, false},
      {"x1", {1, 2}, {true, B::X1}, ctrl, true},
      {"x2", {0, 3}, {true, B::X2}, none, true},
      {"trigger off", {0, 0}, {true, B::Other}, none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::mouse_event_matches(c.event, c.setting, c.held), c.matches) << c.name;
}

TEST_F(TriggerFixture, HookProcRaisesTheFlagsAndTheWatcherAnnouncesOnce) {
  // The trigger is Ctrl+XButton1 with Ctrl held, so the release and the middle press leave
  // MOUSE_TRIGGER_PENDING down; each matching press saves the window in front again, so the second
  // one leaves 32.
  MOUSE_MODIFIERS = 1;
  MOUSE_BUTTON = 2;
  app.desk.quiet = true;
  app.desk.held = {true, false, false};
  app.desk.foreground = 31;
  capture::mouse_hook_proc(app.desk, {false, MouseButton::X1});  // release
  capture::mouse_hook_proc(app.desk, {true, MouseButton::Middle});
  EXPECT_FALSE(MOUSE_TRIGGER_PENDING.load());
  capture::mouse_hook_proc(app.desk, {true, MouseButton::X1});
  app.desk.foreground = 32;
  capture::mouse_hook_proc(app.desk, {true, MouseButton::X1});
  EXPECT_EQ(SOURCE_WINDOW.load(), 32u);
  EXPECT_TRUE(SHORTCUT_TRIGGERED.load());
  EXPECT_TRUE(MOUSE_TRIGGER_PENDING.load());

  trace.clear();
  // The watcher announces once for each raised flag and lowers it: the first call shows the
  // overlay and emits, and the second finds nothing to do.
  EXPECT_TRUE(capture::watch_mouse_trigger_once(app));
  EXPECT_FALSE(capture::watch_mouse_trigger_once(app));
  EXPECT_THAT(trace.entries(), ElementsAre("app.window overlay", "overlay.set_always_on_top true",
                                           "overlay.show", "app.emit trigger-shortcut null"));
  EXPECT_FALSE(MOUSE_TRIGGER_PENDING.load());
}

TEST_F(TriggerFixture, AHookThatCannotBeInstalledLogsWhy) {
  app.hook_error = "XISelectEvents for raw button events failed: BadValue";
  capture::run_mouse_hook(app);
  trace.flush_logs();
  EXPECT_THAT(trace.entries(), ElementsAre("log ERROR mouse hook: SetWindowsHookExW failed: "
                                           "XISelectEvents for raw button events failed: BadValue"));
}

// Ends the watcher's endless loop after a few periods.
struct StopAfter final : capture::Sleeper {
  struct Done {};
  int left;
  std::vector<std::uint32_t> slept;
  std::function<void(int)> at_period;
  explicit StopAfter(int n) : left(n) {}
  void sleep_ms(std::uint32_t ms) override {
    if (left-- == 0) throw Done{};
    slept.push_back(ms);
    if (at_period) at_period(int(slept.size()));
  }
};

TEST_F(TriggerFixture, TheWatcherLooksEvery50msAndAnnouncesAfterTheNextPeriod) {
  StopAfter clock(4);
  std::vector<std::size_t> lines_at;
  // Each period's callback records how many journal entries exist at that point; raising the flag
  // in the second period shows how soon the watcher reacts.
  clock.at_period = [&](int period) {
    lines_at.push_back(trace.entries().size());
    if (period == 2) MOUSE_TRIGGER_PENDING = true;  // a click during the second period
  };
  trace.clear();
  EXPECT_THROW(capture::watch_mouse_trigger(app, clock), StopAfter::Done);
  // Every wait is 50 ms. The flag raised after period 2 is announced before period 3 ends, so the
  // count goes from 0 to the four announcement calls between the second and third callbacks.
  EXPECT_EQ(clock.slept, (std::vector<std::uint32_t>{50, 50, 50, 50}));
  EXPECT_EQ(lines_at, (std::vector<std::size_t>{0, 0, 4, 4}));  // announced right after it
  EXPECT_THAT(trace.entries(), ElementsAre("app.window overlay", "overlay.set_always_on_top true",
                                           "overlay.show", "app.emit trigger-shortcut null"));
  EXPECT_FALSE(MOUSE_TRIGGER_PENDING.load());
}

TEST_F(TriggerFixture, HookProcWithTriggerOffTouchesNothing) {
  // MOUSE_BUTTON is 0 from the fixture, so a middle press does not even ask for the window in
  // front.
  app.desk.foreground = 31;
  capture::mouse_hook_proc(app.desk, {true, MouseButton::Middle});
  EXPECT_THAT(trace.entries(), IsEmpty());
  EXPECT_EQ(SOURCE_WINDOW.load(), 0u);
}

}  // namespace
}  // namespace kelvo::test
