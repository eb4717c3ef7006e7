// The capture and the triggers against a real X server, window manager and
// GTK application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>  // after gtest: its None macro
#undef Status
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "capture/capture.h"
#include "capture/internal.h"
#include "harness.h"
#include "platform/linux/input/input_x11.h"
#include "platform/linux/input/input_x11_display.h"
#include "platform/linux/input/key_places.h"
#include "base/log.h"
#include "state/state.h"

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

// Changes the session's keymap with setxkbmap and waits until GTK (and with
// it the hotkey service) has seen the change.
bool set_keymap(const std::string& args) {
  int seen = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  const gulong id = g_signal_connect(keymap, "keys-changed",
                                     G_CALLBACK(+[](GdkKeymap*, gpointer n) { ++*static_cast<int*>(n); }),
                                     &seen);
  const bool ran = run_tool("setxkbmap " + args) == 0;
  const bool changed = ran && pump_until([&] { return seen > 0; }, 5s);
  pump_for(100ms);  // setxkbmap's notices come in threes
  g_signal_handler_disconnect(keymap, id);
  return changed;
}

// Puts the session's keyboard back as Xvfb starts it.
struct KeymapReset {
  ~KeymapReset() { (void)set_keymap("-layout us -variant '' -option ''"); }
};

// One line from a shell line run on the session's display. This process may
// own the clipboard that it asks about: the main loop runs meanwhile.
std::string tool_line(const std::string& script) {
  auto child = Child::spawn({"sh", "-c", script}, true);
  std::string line;
  if (!child || !child->wait_line("", 10s, &line)) return "<no answer>";
  return line;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void start_mouse_trigger_once(TestApp& app) {
  static bool started = false;
  if (!started) {
    ASSERT_TRUE(capture::start_mouse_trigger(app));
    started = true;
  }
  ASSERT_TRUE(pump_until([] { return log_text().find("mouse hook: installed successfully") != std::string::npos; }, 3s));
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
  void TearDown() override {
    app.desktop().drop_held_keys();  // a trigger holds them until an overlay that these tests lack
    register_stored_clipboard(nullptr);
  }

  // By default the copy keystrokes' road: the fixture does not hold the
  // selection proper, which would be taken without a keystroke.
  std::unique_ptr<Fixture> fixture(const std::string& mode, const std::string& text = "Hello selection",
                                   bool holds_selection = false) {
    auto f = Fixture::start(app, mode, text, {}, holds_selection);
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
  // Clicks the physical button with the keys held (keycodes) and tells
  // whether the mouse trigger fired. A left click after it, which the
  // fixture reports, shows that the server has handled the click.
  bool click_fires(Fixture& f, unsigned button, const std::vector<unsigned>& held = {}) {
    const std::size_t before = triggers();
    for (unsigned k : held) input.key_code(k, true);
    pump_for(30ms);
    input.button(button, true);
    input.button(button, false);
    pump_for(30ms);
    for (unsigned k : held) input.key_code(k, false);
    if (pump_until([&] { return triggers() > before; }, 300ms)) return true;
    input.button(1, true);
    input.button(1, false);
    EXPECT_TRUE(f.child->wait_line("BUTTON 1", 3s));
    pump_for(200ms);
    return triggers() > before;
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

// A page that lost its busy flag (reloaded after its web process ended) can
// start a capture while one runs: the user's text must survive both.
TEST_F(X11Capture, TwoCapturesAtOnceKeepTheUsersText) {
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  set_clipboard("the user's text");
  SOURCE_WINDOW = f->xid;
  auto results = off_main([&] {
    auto first = std::async(std::launch::async, [&] { return capture::capture_selection_blocking(app); });
    std::this_thread::sleep_for(100ms);  // the first has cleared the clipboard by now
    auto second = capture::capture_selection_blocking(app);
    return std::vector<Result<std::string>>{first.get(), second};
  });
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Hello selection");
  }
  EXPECT_EQ(stored.get(), "the user's text");
  capture::restore_clipboard(app);
  EXPECT_EQ(off_main([&] { return clipboard_text(); }), "the user's text");
}

// xclip holding the user's text, as a text-only owner does: it answers each
// request itself, and ends once another program takes the clipboard.
struct XclipOwner {
  std::unique_ptr<Child> child;
  bool stopped = false;
  XclipOwner(const std::string& dir, const std::string& text) {
    const std::string file = dir + "/owned.txt";
    write_file(file, text);
    child = Child::spawn({"sh", "-c", "exec xclip -quiet -i -selection clipboard < '" + file + "'"}, false);
  }
  void stop() { stopped = child && ::kill(child->pid(), SIGSTOP) == 0; }
  void resume() {
    if (stopped) ::kill(child->pid(), SIGCONT);
    stopped = false;
  }
  ~XclipOwner() {
    resume();
    if (child) child->stop();
  }
};

// An owner that does not answer (stopped, busy, a slow bridge to a virtual
// machine) has not said that it holds no text: the capture must neither clear
// its clipboard nor set "" aside, and the user's text comes back.
TEST_F(X11Capture, AClipboardOwnerThatDoesNotAnswerKeepsTheUsersText) {
  char dir[] = "/tmp/kelvo-x11-owner-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  struct Case {
    const char* name;
    const char* mode;
    std::string result;
    std::string copied_meanwhile;  // copied after the dismissal, before the owner answers
  } cases[] = {
      {"the selection is copied, then the overlay dismissed", "normal", "Hello selection", ""},
      {"nothing is copied", "none", "", ""},
      {"the user copies again before the owner answers", "normal", "Hello selection", "copied since"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored.set("from an earlier capture");
    auto f = fixture(c.mode);
    ASSERT_TRUE(f);
    set_clipboard("not yet the user's");
    XclipOwner owner(dir, "the user's text");
    ASSERT_TRUE(pump_until([&] { return off_main([&] { return clipboard_text(); }) == "the user's text"; }, 5s));
    owner.stop();
    ASSERT_TRUE(owner.stopped);
    SOURCE_WINDOW = f->xid;
    const auto start = Clock::now();
    auto r = off_main([&] { return capture::capture_selection_blocking(app); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_LT(Clock::now() - start, 10s);
    capture::restore_clipboard(app);  // Escape
    pump_for(200ms);
    if (!c.copied_meanwhile.empty()) set_clipboard(c.copied_meanwhile);
    owner.resume();
    EXPECT_TRUE(pump_until([&] { return stored.get() == "the user's text"; }, 5s)) << stored.get();
    const std::string wanted = c.copied_meanwhile.empty() ? "the user's text" : c.copied_meanwhile;
    EXPECT_TRUE(pump_until([&] { return off_main([&] { return clipboard_text(); }) == wanted; }, 5s))
        << off_main([&] { return clipboard_text(); });
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// The log written since `from` (a length of log_text()).
std::string log_since(std::size_t from) { return log_text().substr(std::min(from, log_text().size())); }

// xclip holding a text in the selection proper, as another application's selection.
std::unique_ptr<Child> hold_selection(const std::string& dir, const std::string& text) {
  const std::string file = dir + "/primary.txt";
  write_file(file, text);
  return Child::spawn({"sh", "-c", "exec xclip -quiet -i -selection primary < '" + file + "'"}, false);
}

// Where the source's own application holds the selection proper, its text is
// taken without a keystroke and the user's clipboard stays with its owner
// (xclip, which would end if anyone took the clipboard from it).
TEST_F(X11Capture, TheSelectionIsTakenFromTheSourcesOwnApplicationOnly) {
  char dir[] = "/tmp/kelvo-x11-primary-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  struct Case {
    const char* name;
    const char* mode;
    bool holds_selection;
    const char* foreign;  // another application's selection, or null
    std::string result;
    bool keystroke;
  } cases[] = {
      {"the application holds it", "normal", true, nullptr, "Hello selection", false},
      {"it refuses the copy keystrokes but holds it", "none", true, nullptr, "Hello selection", false},
      {"another application holds it", "normal", false, "foreign text", "Hello selection", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored.set("from an earlier capture");
    auto f = fixture(c.mode, "Hello selection", c.holds_selection);
    ASSERT_TRUE(f);
    std::unique_ptr<Child> foreign;
    if (c.foreign) {
      foreign = hold_selection(dir, c.foreign);
      ASSERT_TRUE(pump_until([&] { return tool_line("xclip -o -selection primary; echo") == c.foreign; }, 5s));
    }
    XclipOwner owner(dir, "the user's text");
    ASSERT_TRUE(pump_until([&] { return off_main([&] { return clipboard_text(); }) == "the user's text"; }, 5s));
    SOURCE_WINDOW = f->xid;
    const std::size_t from = log_text().size();
    auto r = off_main([&] { return capture::capture_selection_blocking(app); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(stored.get(), "the user's text");
    EXPECT_EQ(log_since(from).find("capture_selection: sending Ctrl+C now") != std::string::npos, c.keystroke)
        << log_since(from);
    capture::restore_clipboard(app);  // Escape
    EXPECT_EQ(off_main([&] { return clipboard_text(); }), "the user's text");
    pump_for(200ms);
    // The owner still holds it: nobody took the clipboard.
    EXPECT_EQ(::kill(owner.child->pid(), 0) == 0 && ::waitpid(owner.child->pid(), nullptr, WNOHANG) == 0,
              !c.keystroke);
    if (foreign) foreign->stop();
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// A terminal running a job: Ctrl+C would end the job (and with it the
// terminal here), Ctrl+Insert would type into it.
TEST_F(X11Capture, ATerminalGetsNoCopyKeystroke) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // the job prints "termword" at the top left
    bool select;
    std::string result;
  };
  const std::string job = "echo termword; while :; do sleep 0.1; done";
  const Case cases[] = {
      {"xterm, a word selected", {"xterm", "-geometry", "40x5+0+0", "-e", "sh", "-c", job}, true, "termword"},
      {"xterm, nothing selected", {"xterm", "-geometry", "40x5+0+0", "-e", "sh", "-c", job}, false,
       "the user's clipboard"},
      {"a VTE terminal, a word selected", {"sakura", "-c", "40", "-r", "5", "-x", "sh -c '" + job + "'"}, true,
       "termword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_clipboard("the user's clipboard");
    // The window in front may be the last case's terminal, gone, whose id
    // the new one may get.
    const platform::WindowId before = app.desktop().foreground_window();
    const bool before_alive = app.desktop().window_exists(before);
    auto term = Child::spawn(c.argv, false);
    ASSERT_TRUE(term);
    platform::WindowId window = 0;
    ASSERT_TRUE(pump_until([&] {
      window = app.desktop().foreground_window();
      return window != 0 && app.desktop().window_exists(window) && (window != before || !before_alive);
    }, 15s)) << "the terminal did not take the focus";
    pump_for(1s);  // the job has printed its word
    if (c.select) {
      ASSERT_EQ(run_tool("xdotool mousemove --window " + std::to_string(window) +
                         " 20 10 click --repeat 2 --delay 80 1"), 0);
      ASSERT_TRUE(pump_until([&] { return tool_line("xclip -o -selection primary; echo") == "termword"; }, 5s))
          << tool_line("xclip -o -selection primary; echo");
    }
    SOURCE_WINDOW = window;
    const std::size_t from = log_text().size();
    auto r = off_main([&] { return capture::capture_selection_blocking(app); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(log_since(from).find("capture_selection: sending Ctrl+C now"), std::string::npos) << log_since(from);
    pump_for(500ms);
    EXPECT_EQ(::waitpid(term->pid(), nullptr, WNOHANG), 0) << "the job (and its terminal) ended";
    EXPECT_EQ(off_main([&] { return clipboard_text(); }), "the user's clipboard");
    term->stop();
  }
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
  app.desktop().drop_held_keys();  // as the overlay's hiding does

  // Held long enough to auto-repeat: still one trigger.
  input.set_autorepeat(100, 30);
  press_hotkey(800ms);
  pump_for(200ms);
  EXPECT_EQ(triggers(), before + 2);
  app.desktop().drop_held_keys();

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
  start_mouse_trigger_once(app);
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

TEST_F(X11Capture, AnImageOrRichTextOnTheClipboardComesBackWithEveryForm) {
  char dir[] = "/tmp/kelvo-x11-forms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string png = std::string(dir) + "/image.png", html = std::string(dir) + "/rich.html",
                    plain = std::string(dir) + "/rich.txt";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 24, 16);
  gdk_pixbuf_fill(pixbuf, 0xff8800ff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, NULL));
  g_object_unref(pixbuf);
  write_file(html, "<b>rich</b> text");
  write_file(plain, "rich text");

  using Offers = std::vector<std::pair<std::string, std::string>>;  // target, file
  const Offers image = {{"image/png", png}};
  const Offers rich = {{"text/html", html}, {"UTF8_STRING", plain}, {"text/plain", plain}};
  // A word processor's own mark, by which it would take a copy offered back
  // as its own and paste its last copy.
  const std::string own_mark = "application/x-libreoffice-internal-id-7";
  Offers marked = rich;
  marked.push_back({own_mark, plain});
  struct Case {
    const char* name;
    const char* mode;
    Offers offers;
    std::string result, set_aside;
  };
  const Case cases[] = {
      {"an image, captured and dismissed", "normal", image, "Hello selection", ""},
      {"an image, nothing copied", "none", image, "", ""},
      {"rich text, captured and dismissed", "normal", rich, "Hello selection", "rich text"},
      {"rich text, nothing copied", "none", rich, "rich text", "rich text"},
      {"rich text with the owner's mark, captured and dismissed", "normal", marked, "Hello selection", "rich text"},
      {"rich text with the owner's mark, nothing copied", "none", marked, "rich text", "rich text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> offers;
    for (auto& [target, file] : c.offers) offers.push_back(target + "=" + file);
    auto f = Fixture::start(app, c.mode, "Hello selection", offers, false);
    ASSERT_TRUE(f);
    SOURCE_WINDOW = f->xid;
    auto r = off_main([&] { return capture::capture_selection_blocking(app); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(stored.get(), c.set_aside);
    if (c.result == "Hello selection") {
      EXPECT_EQ(off_main([&] { return clipboard_text(); }), "Hello selection");
      capture::restore_clipboard(app);
    }
    // Only this process can offer them now.
    f->child->stop();
    const std::string targets = tool_line("xclip -selection clipboard -t TARGETS -o | tr '\\n' ' '; echo");
    for (auto& [target, file] : c.offers) {
      if (target == own_mark) {
        EXPECT_EQ((" " + targets).find(" " + target + " "), std::string::npos) << targets;
        continue;
      }
      EXPECT_NE((" " + targets).find(" " + target + " "), std::string::npos) << targets;
      EXPECT_EQ(tool_line("xclip -selection clipboard -t " + target + " -o | cmp -s - " + file +
                          " && echo SAME || echo DIFFERENT"),
                "SAME")
          << target;
    }
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST_F(X11Capture, ModifiersComeFromTheServersModifierMapping) {
  struct Case {
    const char* key;
    platform::Modifiers held;
  };
  const Case cases[] = {
      {"Control_L", {true, false, false}}, {"Control_R", {true, false, false}},
      {"Shift_L", {false, true, false}},   {"Shift_R", {false, true, false}},
      {"Alt_L", {false, false, true}}, {"Alt_R", {false, false, true}},
      {"Super_L", {false, false, false}},  {"Caps_Lock", {false, false, false}},
  };
  auto held = [&] { return off_main([&] { return app.desktop().modifiers_down(); }); };
  auto same = [](platform::Modifiers a, platform::Modifiers b) {
    return a.ctrl == b.ctrl && a.shift == b.shift && a.alt == b.alt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const unsigned code = input.keycode_of(c.key);
    ASSERT_NE(code, 0u);
    input.key_code(code, true);
    EXPECT_TRUE(same(held(), c.held));
    input.key_code(code, false);
    // Caps Lock toggles: a second tap puts it off again.
    if (std::string(c.key) == "Caps_Lock") input.tap("Caps_Lock");
    EXPECT_TRUE(same(held(), {}));
  }

  // Caps Lock made a Ctrl while the program runs.
  const unsigned caps = input.keycode_of("Caps_Lock");
  KeymapReset reset;
  ASSERT_TRUE(set_keymap("-option ctrl:nocaps"));
  input.key_code(caps, true);
  EXPECT_TRUE(same(held(), {true, false, false}));
  EXPECT_TRUE(same(app.desktop().modifiers_down(), {true, false, false}));  // on the main thread too
  input.key_code(caps, false);
  EXPECT_TRUE(same(held(), {}));
}

TEST_F(X11Capture, ACapsLockMadeCtrlIsWaitedForAndCountsForTheMouseTrigger) {
  start_mouse_trigger_once(app);
  const unsigned caps = input.keycode_of("Caps_Lock");
  {
    auto before = fixture("normal");
    ASSERT_TRUE(before);
    input.move_to_window_centre(before->xid);
    ASSERT_TRUE(capture::register_mouse_hotkey("Ctrl+MiddleClick"));
    // Caps Lock as it comes is no Ctrl (holding it turns the lock on: a tap
    // turns it off again).
    EXPECT_FALSE(click_fires(*before, 2, {caps}));
    input.tap("Caps_Lock");
  }
  KeymapReset reset;
  ASSERT_TRUE(set_keymap("-option ctrl:nocaps"));
  auto f = fixture("normal", "caps as ctrl");
  ASSERT_TRUE(f);

  // The capture waits until that key is up.
  SOURCE_WINDOW = f->xid;
  input.key_code(caps, true);
  const auto started = log_text().size();
  auto capture = std::async(std::launch::async, [&] { return capture::capture_selection_blocking(app); });
  ASSERT_TRUE(pump_until([&] { return log_text().find("capture_selection: starting", started) != std::string::npos; }, 5s));
  pump_for(300ms);
  input.key_code(caps, false);
  ASSERT_TRUE(pump_until([&] { return capture.wait_for(0s) == std::future_status::ready; }, 10s));
  auto r = capture.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "caps as ctrl");
  const std::string logged = log_text().substr(started);
  EXPECT_EQ(logged.find("capture_selection: all modifiers released after 0ms"), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture_selection: all modifiers released after"), std::string::npos) << logged;

  // The mouse trigger's exact modifier set sees it as Ctrl.
  input.move_to_window_centre(f->xid);
  EXPECT_TRUE(click_fires(*f, 2, {caps}));
  EXPECT_FALSE(click_fires(*f, 2));
  ASSERT_TRUE(capture::register_mouse_hotkey("MiddleClick"));
  EXPECT_FALSE(click_fires(*f, 2, {caps}));
  EXPECT_TRUE(click_fires(*f, 2));
  (void)capture::register_mouse_hotkey("");
}

TEST_F(X11Capture, MouseButtonsGoThroughThePointersButtonMap) {
  start_mouse_trigger_once(app);
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  input.move_to_window_centre(f->xid);
  struct Case {
    const char* setting;
    unsigned physical;
    bool fires;
  };
  const Case unmapped[] = {
      {"MiddleClick", 2, true}, {"MiddleClick", 4, false}, {"MiddleClick", 5, false},
      {"MiddleClick", 6, false}, {"MiddleClick", 7, false}, {"XButton1", 8, true},
      {"XButton1", 9, false},   {"XButton2", 9, true},     {"XButton2", 8, false},
  };
  for (const Case& c : unmapped) {
    SCOPED_TRACE(std::string(c.setting) + " physical " + std::to_string(c.physical));
    ASSERT_TRUE(capture::register_mouse_hotkey(c.setting));
    EXPECT_EQ(click_fires(*f, c.physical), c.fires);
  }

  // Back and Forward swapped, as users do: applications see the mapped
  // button, and so must the trigger, also for a map changed while it runs.
  const std::vector<unsigned char> original = input.pointer_map();
  ASSERT_GE(original.size(), 9u);
  std::vector<unsigned char> swapped = original;
  std::swap(swapped[7], swapped[8]);
  ASSERT_TRUE(input.set_pointer_map(swapped));
  const Case mapped[] = {
      {"XButton1", 9, true}, {"XButton1", 8, false}, {"XButton2", 8, true}, {"XButton2", 9, false}};
  for (const Case& c : mapped) {
    SCOPED_TRACE(std::string("swapped: ") + c.setting + " physical " + std::to_string(c.physical));
    ASSERT_TRUE(capture::register_mouse_hotkey(c.setting));
    EXPECT_EQ(click_fires(*f, c.physical), c.fires);
  }
  // That click fires XButton2 too: waited for, as the trigger grabs the
  // keyboard until TearDown lets go, and a grab taken after that would keep
  // the next test's window from the focus.
  const std::size_t before = triggers();
  input.button(8, true);
  input.button(8, false);
  EXPECT_TRUE(f->child->wait_line("BUTTON 9", 3s));
  EXPECT_TRUE(pump_until([&] { return triggers() > before; }, 3s));
  EXPECT_TRUE(input.set_pointer_map(original));
  (void)capture::register_mouse_hotkey("");
}

// A trigger while one of Kelvo's windows has the focus (the overlay is up)
// holds the keyboard on that window: it keeps the focus, so its page does
// not take the hold for the user going to another application.
TEST_F(X11Capture, AHoldWhileKelvosWindowHasTheFocusLeavesItTheFocus) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) == TRUE; }, 5s));
  platform::linux_backend::note_own_window(GDK_WINDOW_XID(gtk_widget_get_window(window)));
  ASSERT_TRUE(app.desktop().hold_keys(3000));
  pump_for(300ms);
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(window))) << "the hold took the focus from the window";
  app.desktop().drop_held_keys();
  gtk_widget_destroy(window);
  pump_for(100ms);
}

TEST_F(X11Capture, TheHotkeyFiresWithCapsLockOrNumLockOn) {
  CURRENT_HOTKEY().set("");
  ASSERT_TRUE(capture::register_hotkey(app, DEFAULT_HOTKEY));
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  const std::vector<std::vector<const char*>> locks = {{"Caps_Lock"}, {"Num_Lock"}, {"Caps_Lock", "Num_Lock"}};
  for (const auto& keys : locks) {
    SCOPED_TRACE(std::string(keys[0]) + (keys.size() > 1 ? "+Num_Lock" : ""));
    for (const char* k : keys) input.tap(k);
    const unsigned want = (keys[0] == std::string("Caps_Lock") ? unsigned(LockMask) : 0u) |
                          (keys.back() == std::string("Num_Lock") ? unsigned(Mod2Mask) : 0u);
    EXPECT_EQ(input.modifier_state() & (LockMask | Mod2Mask), want);
    SHORTCUT_TRIGGERED = false;
    press_hotkey();
    EXPECT_TRUE(pump_until([] { return SHORTCUT_TRIGGERED.load(); }, 3s));
    app.desktop().drop_held_keys();  // as the overlay's hiding does
    for (const char* k : keys) input.tap(k);
    pump_for(100ms);  // the release poll
  }
  EXPECT_EQ(input.modifier_state() & (LockMask | Mod2Mask), 0u);
}

TEST_F(X11Capture, AnotherLayoutMovesTheHotkeysKeyAndCaptureAndPasteStillWork) {
  CURRENT_HOTKEY().set("");
  ASSERT_TRUE(capture::register_hotkey(app, DEFAULT_HOTKEY));
  auto f = fixture("normal", "dvorak selection");
  ASSERT_TRUE(f);
  const unsigned k_before = input.keycode_of("k");
  KeymapReset reset;
  ASSERT_TRUE(set_keymap("-layout us -variant dvorak"));
  XInput dvorak;  // a connection that knows the new layout from its start
  ASSERT_NE(dvorak.keycode_of("k"), k_before);
  for (const char* k : {"Control_L", "Shift_L", "Alt_L", "k"}) dvorak.key(k, true);
  pump_for(30ms);
  for (const char* k : {"k", "Alt_L", "Shift_L", "Control_L"}) dvorak.key(k, false);
  EXPECT_TRUE(pump_until([] { return SHORTCUT_TRIGGERED.load(); }, 3s));
  EXPECT_EQ(SOURCE_WINDOW.load(), f->xid);
  pump_for(100ms);

  auto r = off_main([&] { return capture::capture_selection_blocking(app); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "dvorak selection");
  ASSERT_TRUE(capture::copy_to_clipboard(app, "pasted in dvorak"));
  Status pasted = off_main([&] { return capture::paste_in_source_blocking(app); });
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(f->child->wait_line("TEXT pasted in dvorak", 5s));
}

// Puts the first layout group back in force, as a test that switched groups
// found it.
struct GroupReset {
  XInput& input;
  ~GroupReset() { input.lock_group(0); }
};

TEST_F(X11Capture, KeysAreFoundAtTheirPlacesInEveryLayout) {
  struct Case {
    const char* layout;
    const char* keysym;
    const char* place;  // XKB key name; nullptr: nowhere
    int group;          // -1: where the US layout puts it
  };
  const Case cases[] = {
      {"us", "k", "AC08", 0},
      {"us", "Insert", "INS", 0},
      {"us", "eacute", nullptr, -1},
      // No Latin letters at all: the US layout's places.
      {"ru", "k", "AC08", -1},
      {"ru", "c", "AB03", -1},
      {"ru", "v", "AB04", -1},
      {"ru", "Insert", "INS", 0},
      {"ru", "Control_L", "LCTL", 0},
      {"us,ru", "k", "AC08", 0},
      {"ru,us", "k", "AC08", 1},
      // A third group, past the two that the core keymap shows.
      {"ru,gr,us", "k", "AC08", 2},
      {"fr", "a", "AD01", 0},
      {"fr", "1", "AE01", 0},  // shifted on AZERTY
      {"fr", "eacute", "AE02", 0},
      // The first group's place, not the lowest keycode of any group.
      {"us,fr", "a", "AC01", 0},
      {"fr,us", "a", "AD01", 0},
      {"us,fr", "q", "AD01", 0},
  };
  KeymapReset reset;
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::string layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.keysym);
    if (layout != c.layout) {
      ASSERT_TRUE(set_keymap(std::string("-layout ") + c.layout));
      layout = c.layout;
    }
    const auto place = platform::linux_backend::find_key_place(dpy, XStringToKeysym(c.keysym));
    if (!c.place) {
      EXPECT_EQ(place.code, 0u);
      EXPECT_EQ(place.why_not, "no layout group of this keyboard has it, nor has the US layout");
      continue;
    }
    EXPECT_EQ(place.code, input.keycode_named(c.place));
    EXPECT_EQ(place.group, c.group);
  }
  XCloseDisplay(dpy);
}

// Presses Ctrl+Shift+Alt and the key at the US layout's K by keycode, as a
// keyboard sends them whatever the layout.
bool hotkey_fires_at_us_k(XInput& input) {
  SHORTCUT_TRIGGERED = false;
  const unsigned keys[] = {input.keycode_named("LCTL"), input.keycode_named("LFSH"),
                           input.keycode_named("LALT"), input.keycode_named("AC08")};
  for (unsigned k : keys) input.key_code(k, true);
  pump_for(30ms);
  for (int i = 3; i >= 0; --i) input.key_code(keys[i], false);
  const bool fired = pump_until([] { return SHORTCUT_TRIGGERED.load(); }, 2s);
  pump_for(100ms);  // the release poll
  g_app->desktop().drop_held_keys();  // as the overlay's hiding does
  return fired;
}

TEST_F(X11Capture, TheHotkeyFiresAtItsKeysPlaceInEveryLayoutAndGroup) {
  CURRENT_HOTKEY().set("");
  ASSERT_TRUE(capture::register_hotkey(app, DEFAULT_HOTKEY));
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  KeymapReset reset;
  GroupReset group_reset{input};
  struct Case {
    const char* layout;
    unsigned group;  // the group in force when the key is pressed
  };
  // Each layout set while the hotkey is registered: the grab follows it.
  const Case cases[] = {{"ru", 0}, {"us,ru", 1}, {"us,ru", 0}, {"ru,us", 0},
                        {"ru,us", 1}, {"fr", 0}, {"ru,gr,us", 1}, {"us", 0}};
  std::string layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " group " + std::to_string(c.group + 1));
    if (layout != c.layout) {
      ASSERT_TRUE(set_keymap(std::string("-layout ") + c.layout));
      layout = c.layout;
    }
    input.lock_group(c.group);
    ASSERT_EQ(input.active_group(), c.group);
    EXPECT_TRUE(hotkey_fires_at_us_k(input));
    input.lock_group(0);
  }
}

TEST_F(X11Capture, AHotkeyWhoseKeyGoesWithTheLayoutIsLoggedWithWhyAndComesBack) {
  KeymapReset reset;
  ASSERT_TRUE(set_keymap("-layout fr"));
  CURRENT_HOTKEY().set("");
  auto registered = capture::register_hotkey(app, "Ctrl+Alt+\u00e9");
  ASSERT_TRUE(registered) << registered.error();
  const std::string why = "the key is not on this keyboard (no layout group of this keyboard has it, nor has the US layout)";

  const auto lost_from = log_text().size();
  ASSERT_TRUE(set_keymap("-layout us"));
  std::string logged = log_text().substr(lost_from);
  EXPECT_NE(logged.find("Hotkey lost with the new keyboard layout: " + why), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Hotkey lost", logged.find("Hotkey lost") + 1), std::string::npos) << "logged once: " << logged;

  const auto back_from = log_text().size();
  ASSERT_TRUE(set_keymap("-layout fr"));
  EXPECT_NE(log_text().find("Hotkey grabbed again with the new keyboard layout", back_from), std::string::npos);
  auto f = fixture("normal");
  ASSERT_TRUE(f);
  SHORTCUT_TRIGGERED = false;
  const unsigned keys[] = {input.keycode_named("LCTL"), input.keycode_named("LALT"), input.keycode_named("AE02")};
  for (unsigned k : keys) input.key_code(k, true);
  pump_for(30ms);
  for (int i = 2; i >= 0; --i) input.key_code(keys[i], false);
  EXPECT_TRUE(pump_until([] { return SHORTCUT_TRIGGERED.load(); }, 2s));
  pump_for(100ms);
  app.desktop().drop_held_keys();
  ASSERT_TRUE(capture::register_hotkey(app, DEFAULT_HOTKEY));

  // Asked for where no layout has its key: refused, the log says why, and
  // the hotkey in force stays.
  ASSERT_TRUE(set_keymap("-layout us"));
  const auto refused_from = log_text().size();
  auto refused = capture::register_hotkey(app, "Ctrl+Alt+\u00e8");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to register 'Ctrl+Alt+\u00e8': " + why);
  EXPECT_NE(log_text().find(refused.error(), refused_from), std::string::npos);
  EXPECT_EQ(CURRENT_HOTKEY().get(), DEFAULT_HOTKEY);
  EXPECT_TRUE(hotkey_fires_at_us_k(input));
}

TEST_F(X11Capture, CopyAndPasteKeysAreSentAtTheirPlacesInEveryLayout) {
  KeymapReset reset;
  GroupReset group_reset{input};
  struct Case {
    const char* layout;
    unsigned group;
  };
  const Case cases[] = {{"fr", 0}, {"ru", 0}, {"us,ru", 1}, {"ru,gr,us", 0}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.layout) + " group " + std::to_string(c.group + 1);
    SCOPED_TRACE(name);
    ASSERT_TRUE(set_keymap(std::string("-layout ") + c.layout));
    input.lock_group(c.group);
    auto f = fixture("normal", "selected in " + name);
    ASSERT_TRUE(f);
    set_clipboard("before " + name);
    SOURCE_WINDOW = f->xid;
    const auto from = log_text().size();
    auto r = off_main([&] { return capture::capture_selection_blocking(app); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "selected in " + name);
    EXPECT_NE(log_text().find("capture_selection: Ctrl+C succeeded after", from), std::string::npos);
    ASSERT_TRUE(capture::copy_to_clipboard(app, "pasted in " + name));
    Status pasted = off_main([&] { return capture::paste_in_source_blocking(app); });
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_TRUE(f->child->wait_line("TEXT pasted in " + name, 5s));
    input.lock_group(0);
  }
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
