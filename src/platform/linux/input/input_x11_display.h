#pragma once
// Xlib connections of the input services' own, next to GDK's. Errors on
// these connections are recorded per connection instead of ending the
// process; errors on other connections go to the handler that was there.
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

typedef struct _XDisplay Display;  // as Xlib declares it
union _XEvent;

namespace kelvo::platform::linux_backend {

// The display GDK uses, remembered on the main thread for the threads that
// open their own connection later (empty: $DISPLAY).
void remember_display_name();
Display* open_own_display();
void close_own_display(Display* dpy);

// A connection that belongs to the calling thread alone (the mouse hook's).
// The desktop's queries made on that thread go through it, without a lock;
// errors on it are ignored (each request checks its own reply).
void set_thread_display(Display* dpy);
Display* thread_display();

// The keycodes that the server's modifier mapping binds to Control, Shift
// and Mod1 (Alt). Users remap keys (Caps Lock as Ctrl, say): which key makes
// a modifier is the server's to say, never a fixed key.
struct ModifierKeys {
  std::vector<unsigned char> ctrl, shift, alt;
  // Keeps the table as it was when the server gives no mapping.
  void read(Display* dpy);
  // From XQueryKeymap's key vector.
  Modifiers down(const char keys[32]) const;
};

// Asks for XKB's notices of keyboard mapping changes on dpy (an XKB client
// gets no core MappingNotify for a new keymap). Returns XKB's event base,
// or -1 without XKB.
int watch_keyboard_mapping(Display* dpy);
// True when the event tells that the keyboard or modifier mapping changed.
bool keyboard_mapping_changed(const _XEvent& event, int xkb_event_base);

// The thread's own connection saw a keyboard mapping change: the modifier
// table read on that connection is to be read again.
void note_thread_mapping_changed();
bool take_thread_mapping_changed();

// Syncs and returns the first error code seen on dpy since the last call
// (0: none).
int sync_and_take_error(Display* dpy);

// Stand-ins when no X display answers: every call reports `why`.
std::unique_ptr<Desktop> unavailable_desktop(std::string why);
std::unique_ptr<HotkeyService> unavailable_hotkeys(std::string why);

}  // namespace kelvo::platform::linux_backend
