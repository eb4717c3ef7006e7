/*
 * Holds what the input services' own X connections share: the display name copied from GDK's
 * connection, one process-wide error handler, and, for each connection opened here, its first
 * error not yet taken. Only a connection opened through open_own_display gets its errors recorded;
 * sync_and_take_error syncs it, then returns and clears that code. A thread that registers its
 * connection with set_thread_display has that connection's errors dropped, and its mapping flag
 * starts set. The file also reads modifier keycodes and asks XKB for notices of mapping changes.
 */
#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro

#include "platform/linux/input/input_x11_display.h"

#include <map>
#include <mutex>
#include <utility>

namespace kelvo::platform::linux_backend {
namespace {

std::mutex g_mu;
std::string g_display_name;
std::map<Display*, int> g_errors;  // own connections and their first error
XErrorHandler g_previous = nullptr;
// Errors come to the handler on the thread whose request caused them.
thread_local Display* t_own = nullptr;
thread_local bool t_mapping_changed = false;

// Errors on the calling thread's own connection are dropped; on a connection in g_errors only the
// first code is kept until it is taken; any other connection, such as GDK's, goes to the handler
// installed before this one.
int on_error(Display* dpy, XErrorEvent* event) {
  if (dpy == t_own) return 0;
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mu);
    auto it = g_errors.find(dpy);
    if (it != g_errors.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(dpy, event) : 0;
}

void install_handler() {
  static std::once_flag once;
  // Xlib has one error handler per process, so it is set once; the handler it replaces is kept for
  // errors on other connections.
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(on_error);
    std::lock_guard lock(g_mu);
    g_previous = previous;
  });
}

}  // namespace

void remember_display_name() {
  install_handler();
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  std::lock_guard lock(g_mu);
  g_display_name = DisplayString(gdk_x11_display_get_xdisplay(display));
}

Display* open_own_display() {
  install_handler();
  std::string name;
  {
    std::lock_guard lock(g_mu);
    name = g_display_name;
  }
  // An empty name, left when GDK had no X11 display, lets Xlib fall back to the DISPLAY
  // environment variable.
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  std::lock_guard lock(g_mu);
  g_errors[dpy] = 0;
  return dpy;
}

void close_own_display(Display* dpy) {
  if (!dpy) return;
  {
    std::lock_guard lock(g_mu);
    g_errors.erase(dpy);
  }
  XCloseDisplay(dpy);
}

void set_thread_display(Display* dpy) {
  t_own = dpy;
  // Starts set, so the first modifiers_down on that thread reads the modifier table.
  t_mapping_changed = true;
}
Display* thread_display() { return t_own; }

void note_thread_mapping_changed() { t_mapping_changed = true; }
bool take_thread_mapping_changed() { return std::exchange(t_mapping_changed, false); }

void ModifierKeys::read(Display* dpy) {
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return;
  auto row = [&](int index, std::vector<unsigned char>& into) {
    into.clear();
    for (int k = 0; k < map->max_keypermod; ++k)
      if (KeyCode c = map->modifiermap[index * map->max_keypermod + k]) into.push_back(c);
  };
  row(ControlMapIndex, ctrl);
  row(ShiftMapIndex, shift);
  row(Mod1MapIndex, alt);
  XFreeModifiermap(map);
}

// keys is the 32-byte XQueryKeymap bitmap: keycode c is down when bit c%8 of byte c/8 is set, so
// keycode 37 is bit 5 of byte 4.
Modifiers ModifierKeys::down(const char keys[32]) const {
  auto any = [&](const std::vector<unsigned char>& codes) {
    for (unsigned char c : codes)
      if (keys[c / 8] & (1 << (c % 8))) return true;
    return false;
  };
  return Modifiers{any(ctrl), any(shift), any(alt)};
}

// Returns -1 without XKB, so that keyboard_mapping_changed then only sees core MappingNotify
// events.
int watch_keyboard_mapping(Display* dpy) {
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &event_base, &error_base, &major, &minor)) return -1;
  const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(dpy, XkbUseCoreKbd, mask, mask);
  return event_base;
}

bool keyboard_mapping_changed(const XEvent& event, int xkb_event_base) {
  if (event.type == MappingNotify)
    return event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier;
  if (xkb_event_base < 0 || event.type != xkb_event_base) return false;
  const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
  return kind == XkbNewKeyboardNotify || kind == XkbMapNotify;
}

int sync_and_take_error(Display* dpy) {
  XSync(dpy, False);
  std::lock_guard lock(g_mu);
  auto it = g_errors.find(dpy);
  if (it == g_errors.end()) return 0;
  return std::exchange(it->second, 0);
}

}  // namespace kelvo::platform::linux_backend
