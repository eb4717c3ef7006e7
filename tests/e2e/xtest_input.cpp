// Simulated input for the whole-program benchmark: one XTest event per line
// read from standard input, answered with the wall-clock time (milliseconds
// since the epoch, with a fraction) taken just before the event was sent, so
// a press can be timed without a process start in between.
//   key <keysym> down|up     button <n> down|up     move <x> <y>
//   place <XKB key name> down|up   (a physical key, whatever the layout)
//   group <n>                      (locks layout group n, counted from 0)
// Answers "ok <time>" or "error <what>".
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <cstring>
#include <string>

namespace {

unsigned keycode_named(Display* display, const std::string& name) {
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  unsigned found = 0;
  if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success)
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
      if (std::strncmp(xkb->names->keys[kc].name, name.c_str(), XkbKeyNameLength) == 0) found = unsigned(kc);
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

double wall_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::printf("error cannot open the display\n");
    return 1;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::printf("error no XTest\n");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what, a, b;
    in >> what >> a >> b;
    double at = 0;
    if (what == "key") {
      const KeySym sym = XStringToKeysym(a.c_str());
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
      if (code == 0) {
        std::printf("error no key %s\n", a.c_str());
        continue;
      }
      at = wall_ms();
      XTestFakeKeyEvent(display, code, b == "down", CurrentTime);
    } else if (what == "place") {
      const unsigned code = keycode_named(display, a);
      if (code == 0) {
        std::printf("error no key named %s\n", a.c_str());
        continue;
      }
      at = wall_ms();
      XTestFakeKeyEvent(display, code, b == "down", CurrentTime);
    } else if (what == "group") {
      at = wall_ms();
      XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(std::stoul(a)));
    } else if (what == "button") {
      at = wall_ms();
      XTestFakeButtonEvent(display, static_cast<unsigned>(std::stoul(a)), b == "down", CurrentTime);
    } else if (what == "move") {
      at = wall_ms();
      XTestFakeMotionEvent(display, -1, std::stoi(a), std::stoi(b), CurrentTime);
    } else {
      std::printf("error unknown %s\n", what.c_str());
      continue;
    }
    XSync(display, False);
    std::printf("ok %.3f\n", at);
  }
  XCloseDisplay(display);
  return 0;
}
