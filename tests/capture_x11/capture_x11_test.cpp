// The capture and the triggers against a real X server, window manager and
// GTK application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>  // after gtest: its None macro
#undef Status
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "capture/capture.h"
#include "capture/internal.h"
#include "harness.h"
#include "platform/linux/input_x11_display.h"
#include "shell/log.h"
#include "shell/state.h"

namespace kelvo::x11test {
namespace {

XSession* g_session = nullptr;
TestApp* g_app = nullptr;  // never destroyed: the mouse-trigger threads keep it
std::string g_log_file;

std::string log_text() {
  std::ifstream in(g_log_file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct X11Capture : ::testing::Test {
  TestApp& app = *g_app;
  StoredClipboard stored;
  XInput input;

  void SetUp() override {
    register_stored_clipboard(&stored);
    SHORTCUT_TRIGGERED = false;
    SOURCE_WINDOW = 0;
  }
  void TearDown() override { register_stored_clipboard(nullptr); }

  std::unique_ptr<Fixture> fixture(const std::string& mode, const std::string& text = "Hello selection") {
    auto f = Fixture::start(app, mode, text);
    EXPECT_TRUE(f) << "the fixture window did not come up with the focus";
    return f;
  }
  std::string clipboard_text() {
    auto r = app.clipboard().read_text();
    return r ? *r : "<" + r.error() + ">";
  }
  void set_clipboard(const std::string& text) {
    ASSERT_TRUE(app.clipboard().write_text(text));
    ASSERT_EQ(off_main([&] { return clipboard_text(); }), text);
  }
  void press_hotkey(std::chrono::milliseconds hold = 30ms) {
    for (const char* k : {"Control_L", "Shift_L", "Alt_L", "k"}) input.key(k, true);
    pump_for(hold);
    for (const char* k : {"k", "Alt_L", "Shift_L", "Control_L"}) input.key(k, false);
  }
  std::size_t triggers() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "trigger-shortcut";
    return n;
  }
};

TEST_F(X11Capture, CapturesTheSelectionAndRestoreBringsBackTheClipboard) {
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  set_clipboard("text from before");
  SOURCE_WINDOW = f->xid;
  auto r = off_main([&] { return capture::capture_selection_blocking(app); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello selection");
  EXPECT_EQ(stored.get(), "text from before");
  EXPECT_EQ(off_main([&] { return clipboard_text(); }), "Hello selection");
  EXPECT_NE(log_text().find("capture_selection: Ctrl+C succeeded after"), std::string::npos);

  capture::restore_clipboard(app);
  EXPECT_EQ(off_main([&] { return clipboard_text(); }), "text from before");
}

TEST_F(X11Capture, AnotherThreadsClipboardCallWaitsForTheMainLoop) {
  // The main thread is away from its loop for a while: the worker's write
  // must wait for it, never run GTK on the worker's own thread.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    (void)app.clipboard().write_text("from a worker");
    done = true;
  });
  usleep(400 * 1000);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(pump_until([&] { return done.load(); }, 3s));
  worker.join();
  EXPECT_EQ(clipboard_text(), "from a worker");
}

TEST_F(X11Capture, AnAppThatCopiesOnlyOnCtrlInsert) {
  auto f = fixture("insert-only", "only insert copies");
  ASSERT_TRUE(f);
  set_clipboard("before");
  SOURCE_WINDOW = f->xid;
  auto r = off_main([&] { return capture::capture_selection_blocking(app); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "only insert copies");
  EXPECT_NE(log_text().find("capture_selection: Ctrl+Insert succeeded after"), std::string::npos);
}

TEST_F(X11Capture, AnAppThatCopiesNothingGivesBackTheClipboardText) {
  auto f = fixture("none");
  ASSERT_TRUE(f);
  set_clipboard("the user's clipboard");
  SOURCE_WINDOW = f->xid;
  auto r = off_main([&] { return capture::capture_selection_blocking(app); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "the user's clipboard");
  EXPECT_EQ(off_main([&] { return clipboard_text(); }), "the user's clipboard");
}

TEST_F(X11Capture, PasteReplacesTheSelectionWithTheAnswer) {
  auto f = fixture("normal", "rewrite me");
  ASSERT_TRUE(f);
  SOURCE_WINDOW = f->xid;
  ASSERT_TRUE(capture::copy_to_clipboard(app, "the answer"));
  EXPECT_EQ(LAST_RESULT().get(), "the answer");
  Status pasted = off_main([&] { return capture::paste_in_source_blocking(app); });
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(f->child->wait_line("TEXT the answer", 5s));
}

TEST_F(X11Capture, PasteIntoAClosedWindowSendsNothing) {
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  SOURCE_WINDOW = f->xid;
  f->child->stop();
  ASSERT_TRUE(pump_until([&] { return !app.desktop().window_exists(f->xid); }, 5s));
  Status pasted = off_main([&] { return capture::paste_in_source_blocking(app); });
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "The source window no longer exists");
}

TEST_F(X11Capture, TheRealHotkeyTriggersOncePerPressAndTheCaptureStillCopies) {
  auto f = fixture("normal", "hotkey selection");
  ASSERT_TRUE(f);
  CURRENT_HOTKEY().set("");
  auto registered = capture::register_hotkey(app, DEFAULT_HOTKEY);
  ASSERT_TRUE(registered) << registered.error();
  const std::size_t before = triggers();

  press_hotkey();
  ASSERT_TRUE(pump_until([] { return SHORTCUT_TRIGGERED.load(); }, 3s));
  EXPECT_EQ(SOURCE_WINDOW.load(), f->xid);
  EXPECT_NE(log_text().find("Shortcut pressed - saved source window " + std::to_string(f->xid)),
            std::string::npos);
  pump_for(200ms);
  EXPECT_EQ(triggers(), before + 1);
  EXPECT_GE(app.overlay_shows(), 1);

  // Held long enough to auto-repeat: still one trigger.
  input.set_autorepeat(100, 30);
  press_hotkey(800ms);
  pump_for(200ms);
  EXPECT_EQ(triggers(), before + 2);

  // The hotkey's key still down (the user lets go of the modifiers first):
  // the key grab must not keep the simulated copy from the window.
  input.autorepeat_off();
  for (const char* k : {"Control_L", "Shift_L", "Alt_L", "k"}) input.key(k, true);
  ASSERT_TRUE(pump_until([&] { return triggers() == before + 3; }, 3s));
  for (const char* k : {"Alt_L", "Shift_L", "Control_L"}) input.key(k, false);
  auto r = off_main([&] { return capture::capture_selection_blocking(app); });
  input.key("k", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "hotkey selection");
}

TEST_F(X11Capture, AHotkeyTakenByAnotherProgramIsRefusedAndTheOldOneStays) {
  CURRENT_HOTKEY().set("");
  ASSERT_TRUE(capture::register_hotkey(app, DEFAULT_HOTKEY));
  // Every lock-key combination is grabbed by the rival, like a real program.
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    ASSERT_TRUE(input.grab("j", ControlMask | Mod1Mask | extra));
  auto r = capture::register_hotkey(app, "Ctrl+Alt+J");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to register 'Ctrl+Alt+J': the key combination is taken by another program");
  EXPECT_EQ(CURRENT_HOTKEY().get(), DEFAULT_HOTKEY);

  auto f = fixture("normal");
  ASSERT_TRUE(f);
  press_hotkey();
  EXPECT_TRUE(pump_until([] { return SHORTCUT_TRIGGERED.load(); }, 3s));
}

TEST_F(X11Capture, TheHookProcedureAsksTheDesktopOnTheHookThreadsOwnConnection) {
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  MOUSE_MODIFIERS = 0;
  MOUSE_BUTTON = 1;  // a plain middle click
  MOUSE_TRIGGER_PENDING = false;
  std::atomic<Display*> grabbing{nullptr};
  auto outcome = std::async(std::launch::async, [&] {
    auto hook = app.create_mouse_hook();
    if (!hook || !hook->install()) return false;
    Display* own = platform::linux_backend::thread_display();
    if (!own) return false;
    // Only the hook's connection is served meanwhile: a call that waited for
    // the desktop's shared connection (or its lock) would hang here.
    XGrabServer(own);
    XSync(own, False);
    grabbing = own;
    capture::mouse_hook_proc(app.desktop(), {true, platform::MouseButton::Middle});
    if (grabbing.exchange(nullptr)) {
      XUngrabServer(own);
      XSync(own, False);
    }
    return true;
  });
  const bool answered = outcome.wait_for(3s) == std::future_status::ready;
  if (!answered) {
    if (Display* own = grabbing.exchange(nullptr)) {
      XUngrabServer(own);
      XFlush(own);
    }
  }
  const bool installed = outcome.get();
  MOUSE_BUTTON = 0;
  ASSERT_TRUE(installed);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(MOUSE_TRIGGER_PENDING.exchange(false));
  EXPECT_EQ(SOURCE_WINDOW.load(), f->xid);
}

TEST_F(X11Capture, CtrlXButton1FiresTheMouseTriggerAndTheClickStillArrives) {
  static bool started = false;
  if (!started) {
    ASSERT_TRUE(capture::start_mouse_trigger(app));
    started = true;
  }
  ASSERT_TRUE(pump_until([] { return log_text().find("mouse hook: installed successfully") != std::string::npos; }, 3s));
  ASSERT_TRUE(capture::register_mouse_hotkey("Ctrl+XButton1"));
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  input.move_to_window_centre(f->xid);
  const std::size_t before = triggers();

  // Without Ctrl: the click arrives, no trigger.
  input.button(8, true);
  input.button(8, false);
  EXPECT_TRUE(f->child->wait_line("BUTTON 8", 3s));
  pump_for(200ms);
  EXPECT_EQ(triggers(), before);
  EXPECT_FALSE(SHORTCUT_TRIGGERED.load());

  input.key("Control_L", true);
  pump_for(50ms);
  input.button(8, true);
  input.button(8, false);
  pump_for(100ms);
  input.key("Control_L", false);
  EXPECT_TRUE(pump_until([&] { return triggers() == before + 1; }, 3s));
  EXPECT_TRUE(SHORTCUT_TRIGGERED.load());
  EXPECT_EQ(SOURCE_WINDOW.load(), f->xid);
  EXPECT_TRUE(f->child->wait_line("BUTTON 8", 3s));

  // Another program holds the pointer (an open menu, a drag): the hook still
  // sees the click.
  ASSERT_TRUE(input.grab_pointer());
  SHORTCUT_TRIGGERED = false;
  input.key("Control_L", true);
  pump_for(50ms);
  input.button(8, true);
  input.button(8, false);
  pump_for(100ms);
  input.key("Control_L", false);
  EXPECT_TRUE(pump_until([&] { return triggers() == before + 2; }, 3s));
  EXPECT_TRUE(SHORTCUT_TRIGGERED.load());
  input.ungrab_pointer();
  (void)capture::register_mouse_hotkey("");
}

}  // namespace
}  // namespace kelvo::x11test

int main(int argc, char** argv) {
  using namespace kelvo::x11test;
  ::testing::InitGoogleTest(&argc, argv);
  XSession session;
  std::string error;
  if (!session.start(&error)) {
    std::fprintf(stderr, "cannot start the X session: %s\n", error.c_str());
    session.stop();
    return 1;
  }
  g_session = &session;
  char dir[] = "/tmp/kelvo-x11-log-XXXXXX";
  if (!mkdtemp(dir) || !kelvo::log::start(dir, "capture.log")) return 1;
  g_log_file = std::string(dir) + "/capture.log";
  gtk_init(nullptr, nullptr);
  g_app = new TestApp;
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // The mouse hook thread still reads from the server: when the server goes,
  // it waits there for the end instead of exiting the process under us.
  XSetIOErrorHandler([](Display*) -> int {
    for (;;) pause();
  });
  session.stop();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  _exit(rc);
}
