#pragma once
// Xlib connections of the input services' own, next to GDK's. Errors on
// these connections are recorded per connection instead of ending the
// process; errors on other connections go to the handler that was there.
#include <memory>
#include <string>

#include "platform/platform.h"

typedef struct _XDisplay Display;  // as Xlib declares it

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

// Syncs and returns the first error code seen on dpy since the last call
// (0: none).
int sync_and_take_error(Display* dpy);

// Stand-ins when no X display answers: every call reports `why`.
std::unique_ptr<Desktop> unavailable_desktop(std::string why);
std::unique_ptr<HotkeyService> unavailable_hotkeys(std::string why);

}  // namespace kelvo::platform::linux_backend
