#pragma once
// Where a key sits on the keyboard, for the hotkey's grab and for the
// keystrokes Kelvo sends: the one lookup both use.
#include <string>

typedef struct _XDisplay Display;  // as Xlib declares it

namespace kelvo::platform::linux_backend {

struct KeyPlace {
  unsigned code = 0;    // the keycode; 0: the key is nowhere
  int group = -1;       // the layout group it was found in; -1: the US layout's place
  std::string why_not;  // when code is 0
};

// The key that gives keysym in the first layout group that has it (lowest
// shift level first), else the key where the US layout puts it, as desktop
// shortcut handlers do, so that a layout without Latin letters still has a
// C, a V and the hotkey's letter at their usual places. Asks the server
// each time: the layout may have changed since the last call.
KeyPlace find_key_place(Display* dpy, unsigned long keysym);

}  // namespace kelvo::platform::linux_backend
