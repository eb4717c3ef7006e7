// The desktop: foreground window (EWMH when a window manager runs, the input
// focus otherwise), modifier state and the keyboard simulator.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/input/input_x11.h"
#include "platform/linux/input/input_x11_display.h"
#include "platform/linux/input/keyboard_x11.h"

namespace kelvo::platform::linux_backend {
namespace {

// The program has two labelled windows; room for a few more.
std::array<std::atomic<WindowId>, 8> own_windows{};

// The terminal emulators Debian ships, by the instance or class name of
// their windows (WM_CLASS), in lower case.
bool terminal_class(const char* name) {
  static const char* const terminals[] = {
      "xterm", "uxterm", "lxterm", "koi8rxterm", "x-terminal-emulator", "gnome-terminal",
      "gnome-terminal-server", "org.gnome.terminal", "kgx", "org.gnome.console", "xfce4-terminal",
      "konsole", "lxterminal", "mate-terminal", "terminator", "tilix", "com.gexperts.tilix", "sakura",
      "urxvt", "rxvt", "rxvt-unicode", "kitty", "alacritty", "st", "st-256color", "stterm",
      "terminology", "qterminal", "guake", "tilda", "yakuake", "cool-retro-term", "foot",
      "footclient", "wezterm", "org.wezfurlong.wezterm", "eterm", "aterm", "deepin-terminal",
      "roxterm", "lilyterm", "termit", "zutty", "mlterm", "kterm", "pterm", "putty", "terminal",
      "io.elementary.terminal", "contour", "tabby", "hyper"};
  if (!name) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(terminals), std::end(terminals),
                     [&](const char* t) { return lower == t; });
}

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    wm_check_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    xkb_base_ = watch_keyboard_mapping(dpy_);
    keys_.read(dpy_);
  }
  ~X11Desktop() override { close_own_display(dpy_); }

  // A thread with a connection of its own (the mouse hook's) asks there,
  // without the lock; every other thread shares ours.
  WindowId foreground_window() override {
    if (Display* own = thread_display()) return foreground_on(own, false);
    std::lock_guard lock(mu_);
    return foreground_on(dpy_, true);
  }

  void set_foreground_window(WindowId window) override {
    std::lock_guard lock(mu_);
    if (window == 0) return;
    if (wm_running(dpy_, true)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = active_;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a pager: not subject to focus stealing rules
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XRaiseWindow(dpy_, window);
      XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
    }
    (void)sync_and_take_error(dpy_);
  }

  bool window_exists(WindowId window) override {
    std::lock_guard lock(mu_);
    if (window == 0) return false;
    XWindowAttributes attributes;
    const int ok = XGetWindowAttributes(dpy_, window, &attributes);
    return sync_and_take_error(dpy_) == 0 && ok != 0;
  }

  bool is_own_window(WindowId window) override { return is_own_window_id(window); }

  // A window's client is the top bits of its id: every id a client makes
  // shares the base the server gave the client (the mask is the server's,
  // the same for every client). A selection owner of another client is a
  // stale or foreign selection, not what the user selected in the window.
  SelectionHolder selection_holder(WindowId window) override {
    std::lock_guard lock(mu_);
    if (window == 0) return SelectionHolder::Nobody;
    const ::Window owner = XGetSelectionOwner(dpy_, XA_PRIMARY);
    if (sync_and_take_error(dpy_) != 0 || owner == None) return SelectionHolder::Nobody;
    const XID mask = resource_mask(dpy_);
    return (owner & ~mask) == (window & ~mask) ? SelectionHolder::WindowsOwnClient
                                               : SelectionHolder::AnotherClient;
  }

  // The first window from this one up to the root that names its class
  // (without a window manager the focus may be a child of the top level).
  bool is_terminal(WindowId window) override {
    std::lock_guard lock(mu_);
    bool terminal = false;
    walk_up_locked(window, [&](::Window w) {
      XClassHint hint{};
      if (!XGetClassHint(dpy_, w, &hint)) return false;
      terminal = terminal_class(hint.res_name) || terminal_class(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return true;
    });
    return terminal;
  }

  Modifiers modifiers_down() override {
    char keys[32] = {};
    if (Display* own = thread_display()) {
      // The hook thread's loop reads that connection's events and tells of
      // mapping changes; its table is the thread's own, so no lock.
      thread_local ModifierKeys own_keys;
      XQueryKeymap(own, keys);
      if (take_thread_mapping_changed()) own_keys.read(own);
      return own_keys.down(keys);
    }
    std::lock_guard lock(mu_);
    // The reply comes after every notice sent before it.
    XQueryKeymap(dpy_, keys);
    if (drain_locked()) keys_.read(dpy_);
    return keys_.down(keys);
  }

  // The keys come to this connection, which has no window: an active grab
  // whose events are read only when they are given or dropped.
  bool hold_keys(std::uint32_t for_ms) override {
    std::lock_guard lock(mu_);
    const std::uint64_t serial = ++hold_serial_;
    if (!holding_) {
      held_.clear();
      through_ = false;
      if (!grab_locked()) return false;
      holding_ = true;
    }
    std::thread([this, serial, for_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(for_ms));
      std::lock_guard lock(mu_);
      if (hold_serial_ == serial) release_locked(false);
    }).detach();
    return true;
  }

  void let_keys_through(bool through) override {
    std::lock_guard lock(mu_);
    if (!holding_ || through == through_) return;
    through_ = through;
    if (through) {
      XUngrabKeyboard(dpy_, CurrentTime);
      XSync(dpy_, False);
      (void)drain_locked();
    } else if (!grab_locked()) {
      release_locked(false);
    }
  }

  void give_held_keys(std::uint32_t within_ms, std::function<void(bool, std::size_t)> done) override {
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mu_);
      if (!holding_) {
        if (done) done(true, 0);
        return;
      }
      serial = ++hold_serial_;
    }
    std::thread([this, serial, within_ms, done = std::move(done)] {
      using Clock = std::chrono::steady_clock;
      const auto until = Clock::now() + std::chrono::milliseconds(within_ms);
      // The toolkit and the web view take the focus a little after the
      // server gives it: keys typed at once would find no focused page.
      constexpr auto kSettle = std::chrono::milliseconds(150);
      std::optional<Clock::time_point> focused_since;
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (hold_serial_ != serial) return;  // held anew, or let go
          const auto now = Clock::now();
          if (!own_focus_locked()) focused_since.reset();
          else if (!focused_since) focused_since = now;
          const bool focused = focused_since && now - *focused_since >= kSettle;
          if (focused || now >= until) {
            const std::size_t presses = release_locked(focused);
            if (done) done(focused, presses);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
  }

  void drop_held_keys() override {
    std::lock_guard lock(mu_);
    (void)release_locked(false);
  }

  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override {
    return create_xtest_keyboard();
  }

 private:
  struct HeldKey {
    unsigned code;
    bool down;
  };

  // The hotkey's own grab (GDK's connection) may not be let go yet. With the
  // focus in one of this program's windows (a trigger while the overlay is
  // up) the grab is made on that window, as a grab elsewhere takes the focus
  // from it and its page would close as if the user had gone elsewhere.
  bool grab_locked() {
    const ::Window own = own_focus_locked();
    ::Window on = own ? own : root_;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int grabbed = XGrabKeyboard(dpy_, on, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (grabbed == GrabSuccess) return true;
      if (grabbed == GrabNotViewable) on = root_;  // unmapped meanwhile
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Reads what came on the connection: the keys held, and whether the
  // keyboard mapping changed.
  bool drain_locked() {
    bool changed = false;
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (holding_ && (event.type == KeyPress || event.type == KeyRelease))
        held_.push_back({event.xkey.keycode, event.type == KeyPress});
      changed = keyboard_mapping_changed(event, xkb_base_) || changed;
    }
    return changed;
  }

  // Lets go of the keyboard; with `give`, types the keys held into the
  // focused window, a release only after its press. The presses given.
  std::size_t release_locked(bool give) {
    ++hold_serial_;
    if (!holding_) return 0;
    if (!through_) XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
    if (drain_locked()) keys_.read(dpy_);
    holding_ = false;
    through_ = false;
    std::size_t presses = 0;
    if (give) {
      std::set<unsigned> down;
      for (const HeldKey& k : held_) {
        if (!k.down && !down.count(k.code)) continue;  // the trigger's own keys going up
        if (k.down) {
          down.insert(k.code);
          ++presses;
        } else {
          down.erase(k.code);
        }
        XTestFakeKeyEvent(dpy_, k.code, k.down ? True : False, CurrentTime);
      }
    }
    held_.clear();
    (void)sync_and_take_error(dpy_);
    return presses;
  }

  // The window with the input focus where it is one of this program's
  // windows or inside one; else 0.
  ::Window own_focus_locked() {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    if (w == PointerRoot || w == None) return 0;
    bool own = false;
    walk_up_locked(w, [&](::Window at) { return own = is_own_window_id(at); });
    return own ? w : 0;
  }

  // Calls stop(w) on the window and each parent up to the root, until it
  // answers true; errors of windows that went away are swallowed.
  template <typename Stop>
  void walk_up_locked(::Window w, Stop stop) {
    for (int depth = 0; w != None && w != root_ && depth < 16; ++depth) {
      if (stop(w)) break;
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    (void)sync_and_take_error(dpy_);
  }

  // Xlib keeps the connection's resource base and mask in the display record
  // without naming them: the two fields after the vendor string.
  static XID resource_mask(Display* dpy) { return reinterpret_cast<_XPrivDisplay>(dpy)->private4; }

  WindowId foreground_on(Display* dpy, bool shared) {
    if (wm_running(dpy, shared)) {
      ::Window active = 0;
      if (read_window_property(dpy, shared, root_, active_, active)) return active;
      return 0;
    }
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return focus;
  }

  // The reply tells a failed request; on the shared connection the error is
  // also taken off its record, so that no later call sees it.
  bool read_window_property(Display* dpy, bool shared, ::Window window, Atom property,
                            ::Window& out) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(dpy, window, property, 0, 1, False, XA_WINDOW, &type,
                                      &format, &count, &after, &data);
    const bool error = shared && sync_and_take_error(dpy) != 0;
    bool found = false;
    if (rc == Success && !error && data && type == XA_WINDOW && format == 32 && count == 1) {
      out = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
      found = true;
    }
    if (data) XFree(data);
    return found;
  }

  // A window manager that supports EWMH names its check window on the root
  // and on the check window itself.
  bool wm_running(Display* dpy, bool shared) {
    ::Window check = 0, self = 0;
    if (!read_window_property(dpy, shared, root_, wm_check_, check) || check == 0) return false;
    return read_window_property(dpy, shared, check, wm_check_, self) && self == check;
  }

  std::mutex mu_;  // dpy_ is shared by the main and pool threads
  Display* dpy_;
  ::Window root_;
  Atom active_, wm_check_;
  int xkb_base_ = -1;
  ModifierKeys keys_;  // for dpy_, under mu_
  // The keys held from a trigger on, under mu_.
  bool holding_ = false;
  bool through_ = false;  // let go for a keystroke of ours
  std::vector<HeldKey> held_;
  std::uint64_t hold_serial_ = 0;  // moves at each hold, give and release
};

}  // namespace

void note_own_window(WindowId xid) {
  if (xid == 0 || is_own_window_id(xid)) return;
  for (auto& slot : own_windows) {
    WindowId empty = 0;
    if (slot.compare_exchange_strong(empty, xid)) return;
  }
}

bool is_own_window_id(WindowId xid) {
  if (xid == 0) return false;
  for (const auto& slot : own_windows)
    if (slot.load() == xid) return true;
  return false;
}

std::unique_ptr<Desktop> create_desktop() {
  remember_display_name();
  Display* dpy = open_own_display();
  if (!dpy) return unavailable_desktop("cannot connect to the X display");
  return std::make_unique<X11Desktop>(dpy);
}

}  // namespace kelvo::platform::linux_backend
