// Holds the pointer and the keyboard of $DISPLAY, as a program in the middle
// of a drag does, until it is ended: grab_input (prints "grabbed").
#include <X11/Xlib.h>

#include <cstdio>
#include <unistd.h>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Window root = DefaultRootWindow(d);
  if (XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                   CurrentTime) != GrabSuccess ||
      XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
    return 1;
  XSync(d, False);
  std::printf("grabbed\n");
  std::fflush(stdout);
  for (;;) pause();
}
