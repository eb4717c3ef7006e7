// The desktop: foreground window (EWMH when a window manager runs, the input
// focus otherwise), modifier state and the keyboard simulator.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/linux/input_x11.h"
#include "platform/linux/input_x11_display.h"
#include "platform/linux/keyboard_x11.h"

namespace kelvo::platform::linux_backend {
namespace {

// The program has two labelled windows; room for a few more.
std::array<std::atomic<WindowId>, 8> own_windows{};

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
    bool changed = false;
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      changed = keyboard_mapping_changed(event, xkb_base_) || changed;
    }
    if (changed) keys_.read(dpy_);
    return keys_.down(keys);
  }

  Result<std::unique_ptr<KeyboardSimulator>> create_keyboard() override {
    return create_xtest_keyboard();
  }

 private:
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
