// The global hotkey: passive key grabs on the root window of GDK's display,
// seen through a GDK event filter on the main thread.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/input/accelerator.h"
#include "platform/linux/input/input_x11.h"
#include "platform/linux/input/input_x11_display.h"
#include "platform/linux/input/key_places.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {
namespace {

constexpr unsigned kReleasePollMs = 20;

class X11Hotkeys final : public HotkeyService {
 public:
  X11Hotkeys(GdkDisplay* display, std::function<void(const Shortcut&, KeyState)> on_key)
      : display_(display),
        dpy_(gdk_x11_display_get_xdisplay(display)),
        root_(DefaultRootWindow(dpy_)),
        on_key_(std::move(on_key)) {
    read_modifier_masks();
    gdk_window_add_filter(nullptr, &X11Hotkeys::filter, this);
    keymap_ = gdk_keymap_get_for_display(display_);
    keys_changed_ = g_signal_connect(keymap_, "keys-changed", G_CALLBACK(&X11Hotkeys::on_keys_changed), this);
  }
  ~X11Hotkeys() override {
    g_signal_handler_disconnect(keymap_, keys_changed_);
    gdk_window_remove_filter(nullptr, &X11Hotkeys::filter, this);
    if (poll_source_) g_source_remove(poll_source_);
    for (const Grab& g : grabs_) ungrab(g);
  }

  Result<Shortcut> parse(std::string_view accelerator) override {
    return parse_accelerator(accelerator);
  }

  Status register_shortcut(const Shortcut& shortcut) override {
    for (const Grab& g : grabs_)
      if (g.shortcut == shortcut) return Status::ok();
    Grab grab{shortcut, 0, 0};
    if (Status s = grab_keys(grab); !s) return s;
    grabs_.push_back(grab);
    return Status::ok();
  }

  Status unregister_shortcut(const Shortcut& shortcut) override {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->shortcut == shortcut) {
        ungrab(*it);
        if (held_ && held_->shortcut == shortcut) held_.reset();
        grabs_.erase(it);
        return Status::ok();
      }
    }
    return Status::fail("the shortcut is not registered");
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mask;
  };

  // Grabs the shortcut's key at its place (key_places.h), so that it fires
  // in every group of the layout, for every lock-key combination (Caps Lock
  // and Num Lock must not stop the hotkey).
  Status grab_keys(Grab& grab) {
    const KeyPlace place = find_key_place(dpy_, static_cast<KeySym>(grab.shortcut.key));
    grab.code = place.code;
    grab.mask = x_modifiers(grab.shortcut.modifiers);
    if (grab.code == 0) return Status::fail("the key is not on this keyboard (" + place.why_not + ")");
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : lock_combinations())
      XGrabKey(dpy_, grab.code, grab.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display_);
    if (error != 0) {
      ungrab(grab);
      grab.code = 0;
      if (error == BadAccess) return Status::fail("the key combination is taken by another program");
      return Status::fail("the X server refused the key grab (error " + std::to_string(error) + ")");
    }
    return Status::ok();
  }

  // Another layout or a remapped key: the shortcut's key and the modifier
  // bits may have moved, so every grab is made again on the new mapping. A
  // grab that fails now stays without a key until the next change; the log
  // says why, as nobody else hears of it.
  static void on_keys_changed(GdkKeymap*, gpointer self) {
    auto* me = static_cast<X11Hotkeys*>(self);
    for (const Grab& g : me->grabs_) me->ungrab(g);
    me->held_.reset();
    me->read_modifier_masks();
    for (Grab& g : me->grabs_) {
      const unsigned before = g.code;
      if (Status s = me->grab_keys(g); !s) {
        // One line per loss, not one for each of the change's notices.
        if (before != 0) log::warn("Hotkey lost with the new keyboard layout: " + s.error());
      } else if (before == 0) {
        log::info("Hotkey grabbed again with the new keyboard layout");
      }
    }
  }

  void read_modifier_masks() {
    num_lock_ = Mod2Mask;
    alt_ = Mod1Mask;
    super_ = Mod4Mask;
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (!map) return;
    const unsigned num = find_key_place(dpy_, XK_Num_Lock).code;
    const unsigned alt = find_key_place(dpy_, XK_Alt_L).code;
    const unsigned super = find_key_place(dpy_, XK_Super_L).code;
    for (int mod = 3; mod < 8; ++mod) {  // Mod1 .. Mod5
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode c = map->modifiermap[mod * map->max_keypermod + k];
        if (c == 0) continue;
        if (c == num) num_lock_ = 1u << mod;
        if (c == alt) alt_ = 1u << mod;
        if (c == super) super_ = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }

  unsigned x_modifiers(std::uint32_t m) const {
    return ((m & kCtrl) ? ControlMask : 0) | ((m & kShift) ? ShiftMask : 0) |
           ((m & kAlt) ? alt_ : 0) | ((m & kSuper) ? super_ : 0);
  }
  std::vector<unsigned> lock_combinations() const {
    if (num_lock_ == 0) return {0, LockMask};
    return {0, LockMask, num_lock_, LockMask | num_lock_};
  }
  void ungrab(const Grab& g) {
    if (g.code == 0) return;
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : lock_combinations()) XUngrabKey(dpy_, g.code, g.mask | extra, root_);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    return static_cast<X11Hotkeys*>(self)->on_event(*static_cast<XEvent*>(native));
  }

  GdkFilterReturn on_event(const XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event.xkey.window != root_) return GDK_FILTER_CONTINUE;
    const unsigned relevant = ControlMask | ShiftMask | alt_ | super_;
    const Grab* hit = nullptr;
    for (const Grab& g : grabs_)
      if (g.code != 0 && g.code == event.xkey.keycode && (event.xkey.state & relevant) == g.mask) hit = &g;
    if (!hit) return GDK_FILTER_CONTINUE;
    if (event.type == KeyRelease) return GDK_FILTER_REMOVE;  // the poll reports it

    // The passive grab now holds the keyboard until the key goes up; let go
    // so that keystrokes sent meanwhile reach the focused window.
    XUngrabKeyboard(dpy_, event.xkey.time);
    XFlush(dpy_);
    // Auto-repeat sends more presses while the key is held: one trigger per
    // physical press.
    if (held_) return GDK_FILTER_REMOVE;
    held_ = *hit;
    poll_source_ = g_timeout_add(kReleasePollMs, &X11Hotkeys::poll_release, this);
    on_key_(hit->shortcut, KeyState::Pressed);
    return GDK_FILTER_REMOVE;
  }

  static gboolean poll_release(gpointer self) {
    auto* me = static_cast<X11Hotkeys*>(self);
    if (!me->held_) {
      me->poll_source_ = 0;
      return G_SOURCE_REMOVE;
    }
    char keys[32] = {};
    XQueryKeymap(me->dpy_, keys);
    const KeyCode c = me->held_->code;
    if (keys[c / 8] & (1 << (c % 8))) return G_SOURCE_CONTINUE;
    const Shortcut shortcut = me->held_->shortcut;
    me->held_.reset();
    me->poll_source_ = 0;
    me->on_key_(shortcut, KeyState::Released);
    return G_SOURCE_REMOVE;
  }

  GdkDisplay* display_;
  Display* dpy_;
  ::Window root_;
  std::function<void(const Shortcut&, KeyState)> on_key_;
  unsigned num_lock_ = Mod2Mask, alt_ = Mod1Mask, super_ = Mod4Mask;
  std::vector<Grab> grabs_;
  std::optional<Grab> held_;
  guint poll_source_ = 0;
  GdkKeymap* keymap_ = nullptr;
  gulong keys_changed_ = 0;
};

}  // namespace

std::unique_ptr<HotkeyService> create_hotkeys(
    std::function<void(const Shortcut&, KeyState)> on_key) {
  remember_display_name();
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return unavailable_hotkeys("global hotkeys need an X11 display");
  return std::make_unique<X11Hotkeys>(display, std::move(on_key));
}

}  // namespace kelvo::platform::linux_backend
