// The mouse hook: XInput2 raw button events of every master device, on a
// connection of the hook thread's own. Raw events are copies: the click
// still goes to the window under the pointer. They carry the physical
// button; applications see it through the pointer's button map, so the
// hook applies that map too.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include <string>
#include <vector>

#include "platform/linux/input/input_x11.h"
#include "platform/linux/input/input_x11_display.h"

namespace kelvo::platform::linux_backend {
namespace {

MouseButton button_of(int detail) {
  switch (detail) {
    case 2: return MouseButton::Middle;
    case 8: return MouseButton::X1;
    case 9: return MouseButton::X2;
    default: return MouseButton::Other;
  }
}

std::string error_text(Display* dpy, int code) {
  char text[160] = {};
  XGetErrorText(dpy, code, text, sizeof text);
  return text[0] ? std::string(text) : "error " + std::to_string(code);
}

class XI2MouseHook final : public MouseHook {
 public:
  ~XI2MouseHook() override {
    if (dpy_ && thread_display() == dpy_) set_thread_display(nullptr);
    close_own_display(dpy_);
  }

  Status install() override {
    if (dpy_) return Status::ok();
    Display* dpy = open_own_display();
    if (!dpy) return Status::fail("cannot connect to the X display");
    int event, error;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode_, &event, &error)) {
      close_own_display(dpy);
      return Status::fail("the X server has no XInput extension");
    }
    // From 2.1 on raw events come also while another client grabs the
    // pointer (an open menu, a drag); a 2.0 client gets none then.
    int major = 2, minor = 2;
    if (const int rc = XIQueryVersion(dpy, &major, &minor); rc != Success) {
      const std::string why = error_text(dpy, rc);
      close_own_display(dpy);
      return Status::fail("XIQueryVersion 2.2 failed: " + why);
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    if (const int code = sync_and_take_error(dpy); code != 0) {
      const std::string why = error_text(dpy, code);
      close_own_display(dpy);
      return Status::fail("XISelectEvents for raw button events failed: " + why);
    }
    dpy_ = dpy;
    xkb_base_ = watch_keyboard_mapping(dpy_);
    read_button_map();
    // The hook procedure asks the desktop for the modifiers and the
    // foreground window: on this connection, so that it takes no lock.
    set_thread_display(dpy_);
    return Status::ok();
  }

  void run(const std::function<void(const MouseEvent&)>& proc) override {
    if (!dpy_) return;
    for (;;) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == MappingNotify && event.xmapping.request == MappingPointer) {
        read_button_map();
        continue;
      }
      if (keyboard_mapping_changed(event, xkb_base_)) {
        note_thread_mapping_changed();
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
      if (!XGetEventData(dpy_, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        proc(MouseEvent{cookie->evtype == XI_RawButtonPress, button_of(logical(raw->detail))});
      }
      XFreeEventData(dpy_, cookie);
    }
  }

 private:
  void read_button_map() {
    unsigned char map[256];
    const int n = XGetPointerMapping(dpy_, map, sizeof map);
    if (n > 0) map_.assign(map, map + n);
  }
  int logical(int physical) const {
    if (physical >= 1 && physical <= static_cast<int>(map_.size())) return map_[physical - 1];
    return physical;
  }

  Display* dpy_ = nullptr;
  int opcode_ = 0;
  int xkb_base_ = -1;
  std::vector<unsigned char> map_;  // physical button - 1 -> logical button
};

}  // namespace

std::unique_ptr<MouseHook> create_mouse_hook() { return std::make_unique<XI2MouseHook>(); }

}  // namespace kelvo::platform::linux_backend
