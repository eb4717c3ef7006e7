/*
 * Provides the parts the X11 capture tests run on: child processes whose standard output a reader
 * thread splits into lines, a private Xvfb display with openbox waited on before use, loops that
 * drive GTK's default main context, an App built from the Linux backends, and an XTest connection
 * that injects keys, buttons and pointer motion. XSession::start has to come first, because it
 * sets DISPLAY and HOME, which every later child and XInput's XOpenDisplay(nullptr) read.
 * Fixture::start spawns the fixture program, waits for its READY line and then pumps the main loop
 * until the desktop service reports that window as foreground.
 */
#include "harness.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>
#undef Status

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "capture/capture.h"
#include "platform/linux/input/input_x11.h"

namespace kelvo::x11test {

// ---- Child

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, bool read_stdout) {
  // fds stays {-1, -1} when output is not read. O_CLOEXEC keeps both pipe ends out of the exec'd
  // program; only the copy made by dup2 survives.
  int fds[2] = {-1, -1};
  if (read_stdout && pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // dup2 gives fd 1 without close-on-exec, so stdout still reaches the pipe after execvp while
    // the original pipe ends close at exec.
    if (read_stdout) dup2(fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for args[0]. If it fails, _exit(127) ends the forked copy without
    // running this process's atexit handlers or flushing its copied stdio buffers.
    execvp(args[0], args.data());
    _exit(127);
  }
  auto child = std::unique_ptr<Child>(new Child);
  child->pid_ = pid;
  if (read_stdout) {
    // The parent drops its write end so read() sees EOF once the child and anything it started
    // close stdout; otherwise the reader would block forever and stop() could never join it.
    close(fds[1]);
    child->out_ = fds[0];
    Child* self = child.get();
    // The thread holds a raw pointer; the destructor calls stop(), which joins the thread, so self
    // outlives it. Lines are split across reads: reading "READY 12\nTE" queues "READY 12" and
    // keeps "TE" until more bytes come; an unterminated fragment at EOF is dropped.
    child->reader_ = std::thread([self] {
      std::string pending;
      char buf[512];
      for (;;) {
        const ssize_t n = read(self->out_, buf, sizeof buf);
        // EOF or any read error, EINTR included, ends the thread.
        if (n <= 0) break;
        pending.append(buf, std::size_t(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::lock_guard lock(self->mu_);
          self->lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          self->cv_.notify_all();
        }
      }
    });
  }
  return child;
}

Child::~Child() { stop(); }

bool Child::wait_line(const std::string& prefix, std::chrono::milliseconds timeout,
                      std::string* line) {
  // The queue is drained before the deadline check, so a matching line already queued is returned
  // even with a zero timeout.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      while (!lines_.empty()) {
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        if (l.rfind(prefix, 0) == 0) {
          if (line) *line = l;
          return true;
        }
      }
    }
    // Only after the queue is empty and the deadline has passed is false returned; lines that did
    // not match are gone by then.
    if (Clock::now() >= deadline) return false;
    // The main loop keeps running: the test process owns clipboard data.
    pump_for(5ms);
  }
}

void Child::stop() {
  if (pid_ > 0) {
    // SIGTERM first, then up to 200 non-blocking reaps 10 ms apart (about 2 s), then SIGKILL and a
    // blocking wait, so the process is always reaped and leaves no zombie.
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The join comes after the process ends, because the reader returns only at EOF on the pipe.
  if (reader_.joinable()) reader_.join();
  // The descriptor is closed only after the join, so its number cannot be reused while the thread
  // still reads it.
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// ---- XSession

bool XSession::start(std::string* error) {
  // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to that
  // descriptor. pipe() has no O_CLOEXEC, so Xvfb inherits the write end.
  int fds[2];
  // The comma expression stores the message and returns false in one statement.
  if (pipe(fds) != 0) return *error = "pipe", false;
  const std::string fd = std::to_string(fds[1]);
  xvfb_ = Child::spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                       false);
  // Closing the parent's write end lets the read loop below hit EOF if Xvfb exits without writing.
  close(fds[1]);
  if (!xvfb_) return *error = "cannot start Xvfb", false;
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return *error = "Xvfb gave no display number", false;
  display_ = ":" + number;
  // These variables apply to this process and to every child spawned after, openbox and the
  // fixture included. GTK is forced onto X11 and the accessibility bridge is turned off.
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; the fresh HOME
  // and XDG directories keep user settings out of the session.
  char home[] = "/tmp/kelvo-x11-home-XXXXXX";
  if (!mkdtemp(home)) return *error = "mkdtemp", false;
  home_ = home;
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);

  wm_ = Child::spawn({"openbox", "--sm-disable"}, false);
  if (!wm_) return *error = "cannot start openbox", false;
  // The window manager is up once it names its check window on the root.
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return *error = "cannot open " + display_, false;
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  bool up = false;
  // Polls for up to 500 × 10 ms, about 5 s, on a connection opened only for this check.
  for (int i = 0; i < 500 && !up; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success && data && count == 1)
      up = true;
    if (data) XFree(data);
    if (!up) usleep(10000);
  }
  XCloseDisplay(dpy);
  if (!up) return *error = "openbox did not come up", false;
  return true;
}

void XSession::stop() {
  if (wm_) wm_->stop();
  if (xvfb_) xvfb_->stop();
  // The window manager stops before the server it is connected to; the path is quoted for the
  // shell.
  if (!home_.empty()) std::system(("rm -rf '" + home_ + "'").c_str());
}

// ---- main loop

void pump_for(std::chrono::milliseconds duration) {
  // Non-blocking iterations, with a 1 ms sleep whenever nothing was dispatched so an idle wait
  // does not spin. It always runs for the whole duration.
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(1000);
  }
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // pred is checked before the deadline, so a predicate that is already true returns true even
  // with a zero timeout.
  while (!pred()) {
    if (Clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(500);
  }
  return true;
}

// ---- TestApp

TestApp::TestApp()
    : clipboard_(platform::linux_backend::create_clipboard()),
      hotkeys_(platform::linux_backend::create_hotkeys(
          [this](const platform::Shortcut& s, platform::KeyState state) {
            // Every shortcut event from the hotkey service goes to the capture code with this App
            // as its handle.
            capture::on_global_shortcut(*this, s, state);
          })),
      desktop_(platform::linux_backend::create_desktop()),
      overlay_(std::make_shared<test::FakeWindow>("overlay", journal_)) {}

// Only the label "overlay" resolves; any other label gives nullptr.
std::shared_ptr<platform::Window> TestApp::window(std::string_view label) {
  if (label == "overlay") return overlay_;
  return nullptr;
}
// Keeps only the event name and the time it arrived; the payload is dropped. mu_ guards events_
// against events() on another thread.
Status TestApp::emit(std::string_view event, std::string_view) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), Clock::now()});
  return {};
}
std::unique_ptr<platform::MouseHook> TestApp::create_mouse_hook() {
  return platform::linux_backend::create_mouse_hook();
}
// PNG decoding always fails, and build_tray below succeeds without doing anything.
Result<platform::RgbaImage> TestApp::decode_png(const std::uint8_t*, std::size_t) {
  return Result<platform::RgbaImage>::fail("none");
}
Status TestApp::build_tray(const platform::RgbaImage&, const std::vector<platform::MenuItem>&,
                           std::string_view, std::function<void(const std::string&)>) {
  return {};
}
// The function moves to the heap because GLib passes a single pointer. The destroy notify deletes
// it once the source is done. Called on the thread that owns the default context, it runs at once;
// from any other thread, it runs when the main thread next iterates the loop.
void TestApp::run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}
// Returns a copy taken under the lock, so callers can scan it without holding mu_.
std::vector<Emitted> TestApp::events() {
  std::lock_guard lock(mu_);
  return events_;
}
int TestApp::overlay_shows() { return overlay_->shows.load(); }

// ---- XInput

XInput::XInput() : dpy_(XOpenDisplay(nullptr)) {}
// dpy_ comes from DISPLAY, so an XInput must be built after XSession::start. It is a connection
// separate from GTK's.
XInput::~XInput() {
  if (dpy_) XCloseDisplay(dpy_);
}
void XInput::key(const char* name, bool down) {
  // Each XSync flushes the request and waits until the server has handled it, so the event is in
  // the server's queue before the call returns.
  const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name));
  XTestFakeKeyEvent(dpy_, code, down, CurrentTime);
  XSync(dpy_, False);
}
void XInput::tap(const char* name) {
  key(name, true);
  key(name, false);
}
void XInput::key_code(unsigned code, bool down) {
  XTestFakeKeyEvent(dpy_, code, down, CurrentTime);
  XSync(dpy_, False);
}
unsigned XInput::keycode_of(const char* name) { return XKeysymToKeycode(dpy_, XStringToKeysym(name)); }
// Key names are four bytes and not null-terminated, hence strncmp with XkbKeyNameLength. The scan
// covers min_key_code..max_key_code and stops at the first match, e.g. "AC08". It returns 0 if the
// map or the names can't be fetched or no key has that name.
unsigned XInput::keycode_named(const char* name) {
  XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  unsigned found = 0;
  if (XkbGetNames(dpy_, XkbKeyNamesMask, xkb) == Success)
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
      if (std::strncmp(xkb->names->keys[kc].name, name, XkbKeyNameLength) == 0) found = unsigned(kc);
  // freeAll True frees the names fetched into xkb as well.
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}
void XInput::lock_group(unsigned group) {
  XkbLockGroup(dpy_, XkbUseCoreKbd, group);
  XSync(dpy_, False);
}
unsigned XInput::active_group() {
  XkbStateRec state{};
  XkbGetState(dpy_, XkbUseCoreKbd, &state);
  // The locked group, not the effective group the server derives from it.
  return state.locked_group;
}
unsigned XInput::modifier_state() {
  ::Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask;
}
std::vector<unsigned char> XInput::pointer_map() {
  unsigned char map[256];
  // n caps the copy at the entries the server reports; a non-positive n gives an empty map.
  const int n = XGetPointerMapping(dpy_, map, sizeof map);
  return std::vector<unsigned char>(map, map + (n > 0 ? n : 0));
}
bool XInput::set_pointer_map(const std::vector<unsigned char>& map) {
  // The copy exists because XSetPointerMapping takes a non-const pointer. The result is
  // MappingBusy rather than MappingSuccess if a remapped button is held down.
  std::vector<unsigned char> copy = map;
  const int rc = XSetPointerMapping(dpy_, copy.data(), int(copy.size()));
  XSync(dpy_, False);
  return rc == MappingSuccess;
}
void XInput::button(unsigned b, bool down) {
  XTestFakeButtonEvent(dpy_, b, down, CurrentTime);
  XSync(dpy_, False);
}
void XInput::move_to_window_centre(unsigned long window) {
  XWindowAttributes a;
  XGetWindowAttributes(dpy_, window, &a);
  int x = 0, y = 0;
  ::Window child;
  // The centre in window coordinates, e.g. (200, 60) for a 400×120 window, is translated to root
  // coordinates; screen -1 moves on the current screen.
  XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), a.width / 2, a.height / 2, &x, &y,
                        &child);
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
}
namespace {
int g_grab_error = 0;
// Grab errors come back asynchronously, so this handler only stores the error code for grab() to
// read.
int record_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}
}  // namespace
bool XInput::grab(const char* name, unsigned modifiers) {
  const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name));
  // This sync first drains earlier requests, so their errors reach the previous handler rather
  // than being counted as a grab failure.
  XSync(dpy_, False);
  g_grab_error = 0;
  XErrorHandler old = XSetErrorHandler(record_error);
  XGrabKey(dpy_, code, modifiers, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
  // The sync after XGrabKey makes the server report a failed grab, such as a combination another
  // client already holds, while record_error is still installed.
  XSync(dpy_, False);
  XSetErrorHandler(old);
  return g_grab_error == 0;
}
bool XInput::grab_pointer() {
  // XGrabPointer waits for the server's reply, so rc already tells whether another client holds
  // the pointer.
  const int rc = XGrabPointer(dpy_, DefaultRootWindow(dpy_), False, ButtonPressMask | ButtonReleaseMask,
                              GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  XSync(dpy_, False);
  return rc == GrabSuccess;
}
void XInput::ungrab_pointer() {
  XUngrabPointer(dpy_, CurrentTime);
  XSync(dpy_, False);
}
void XInput::set_autorepeat(unsigned delay_ms, unsigned interval_ms) {
  XAutoRepeatOn(dpy_);
  XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, delay_ms, interval_ms);
  XSync(dpy_, False);
}

void XInput::autorepeat_off() {
  XAutoRepeatOff(dpy_);
  XSync(dpy_, False);
}

// ---- Fixture

int run_tool(const std::string& command) {
  // A normal exit yields its code; termination by a signal, or a status std::system could not get,
  // yields -1.
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::unique_ptr<Fixture> Fixture::start(platform::App& app, const std::string& mode,
                                        const std::string& text,
                                        const std::vector<std::string>& offers,
                                        bool holds_selection) {
  // Any nullptr return destroys f, and Child's destructor then stops the fixture process.
  auto f = std::make_unique<Fixture>();
  std::vector<std::string> argv = {KELVO_FIXTURE_APP, "--mode=" + mode, "--text=" + text};
  if (!holds_selection) argv.push_back("--selection=unclaimed");
  for (const std::string& o : offers) argv.push_back("--offer=" + o);
  f->child = Child::spawn(argv, true);
  if (!f->child) return nullptr;
  std::string line;
  if (!f->child->wait_line("READY ", 10s, &line)) return nullptr;
  // Skips the six characters of "READY ", e.g. "READY 4194307" gives xid 4194307.
  f->xid = std::stoul(line.substr(6));
  platform::Desktop& desktop = app.desktop();
  // The fixture announces only after it has focus, but this still waits until the desktop service
  // sees the same window in front.
  if (!pump_until([&] { return desktop.foreground_window() == f->xid; }, 5s)) return nullptr;
  return f;
}

}  // namespace kelvo::x11test
