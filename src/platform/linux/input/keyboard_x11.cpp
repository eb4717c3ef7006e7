#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include "platform/linux/input/keyboard_x11.h"

#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <string>

#include "platform/linux/input/input_x11_display.h"
#include "platform/linux/input/key_places.h"

namespace kelvo::platform::linux_backend {
namespace {

constexpr int kLendPauseMs = 50;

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
  // Every key is placed, and a letter lent, before the first is pressed.
  explicit XTestKeyboard(Display* dpy) : dpy_(dpy) {
    for (Key key : {Key::Control, Key::Shift, Key::Alt, Key::Meta, Key::C, Key::V, Key::Insert})
      (void)code_of(key);
    // The applications read the new mapping before the first key comes.
    if (lent_) std::this_thread::sleep_for(std::chrono::milliseconds(kLendPauseMs));
  }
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
  // Looked up once per simulator: a key is let go where it was pressed,
  // even if the layout changes in between.
  Result<unsigned> code_of(Key key) {
    if (auto it = codes_.find(key); it != codes_.end()) return it->second;
    const KeyPlace place = find_key_place(dpy_, keysym_of(key));
    if (place.code == 0)
      return Result<unsigned>::fail(std::string("no key for ") + key_name(key) + " on this keyboard: " + place.why_not);
    unsigned code = place.code;
    // No group has the letter (a Russian layout alone): GTK applications
    // take Ctrl with the Cyrillic letter at C's place for no copy, so the
    // letter is lent a key that has no symbols.
    if (place.group < 0) {
      if (unsigned spare = lend_spare_key(key)) code = spare;
    }
    codes_[key] = code;
    return code;
  }

  // The spare keeps its symbol: giving it back and lending it again at once,
  // for the paste after a copy, now and then reached a GTK application as no
  // key at all. No key of the keyboard sends it, and the next layout change
  // clears it; until then the lookup finds the letter there.
  unsigned lend_spare_key(Key key) {
    KeySym sym = keysym_of(key);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(min), max - min + 1, &per);
    if (!map) return 0;
    unsigned spare = 0;
    for (int kc = max; kc >= min && spare == 0; --kc) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) empty = map[(kc - min) * per + i] == NoSymbol;
      if (empty) spare = unsigned(kc);
    }
    XFree(map);
    if (spare == 0) return 0;
    XChangeKeyboardMapping(dpy_, int(spare), 1, &sym, 1);
    if (sync_and_take_error(dpy_) != 0) return 0;
    lent_ = true;
    return spare;
  }

  Status send(Key key, bool down) {
    const Result<unsigned> found = code_of(key);
    if (!found) return Status::fail(found.error());
    const unsigned code = *found;
    const bool sent = XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime) != 0;
    const int error = sync_and_take_error(dpy_);
    if (!sent || error != 0)
      return Status::fail(std::string("cannot send the key ") + key_name(key) +
                          (down ? " down" : " up"));
    return Status::ok();
  }

  Display* dpy_;
  std::set<Key> pressed_;
  std::map<Key, unsigned> codes_;
  bool lent_ = false;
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
