#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include "platform/linux/keyboard_x11.h"

#include <set>
#include <string>

#include "platform/linux/input_x11_display.h"

namespace kelvo::platform::linux_backend {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XK_Control_L;
    case Key::Shift: return XK_Shift_L;
    case Key::Alt: return XK_Alt_L;
    case Key::Meta: return XK_Super_L;
    case Key::C: return XK_c;
    case Key::V: return XK_v;
    case Key::Insert: return XK_Insert;
  }
  return NoSymbol;
}

class XTestKeyboard final : public KeyboardSimulator {
 public:
  explicit XTestKeyboard(Display* dpy) : dpy_(dpy) {}
  ~XTestKeyboard() override {
    for (Key key : std::set<Key>(pressed_)) (void)send(key, false);
    close_own_display(dpy_);
  }

  Status press(Key key) override {
    Status s = send(key, true);
    if (s) pressed_.insert(key);
    return s;
  }
  Status release(Key key) override {
    Status s = send(key, false);
    if (s) pressed_.erase(key);
    return s;
  }
  Status click(Key key) override {
    if (Status s = press(key); !s) return s;
    return release(key);
  }

 private:
  Status send(Key key, bool down) {
    const KeyCode code = XKeysymToKeycode(dpy_, keysym_of(key));
    if (code == 0) return Status::fail(std::string("no key for ") + key_name(key) + " on this keyboard");
    const bool sent = XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime) != 0;
    const int error = sync_and_take_error(dpy_);
    if (!sent || error != 0)
      return Status::fail(std::string("cannot send the key ") + key_name(key) +
                          (down ? " down" : " up"));
    return Status::ok();
  }

  Display* dpy_;
  std::set<Key> pressed_;
};

}  // namespace

Result<std::unique_ptr<KeyboardSimulator>> create_xtest_keyboard() {
  using R = Result<std::unique_ptr<KeyboardSimulator>>;
  Display* dpy = open_own_display();
  if (!dpy) return R::fail("cannot connect to the X display");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    close_own_display(dpy);
    return R::fail("the X server has no XTest extension");
  }
  return R(std::make_unique<XTestKeyboard>(dpy));
}

}  // namespace kelvo::platform::linux_backend
