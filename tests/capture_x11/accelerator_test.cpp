// Accelerator texts as the settings page writes them, to X keysyms.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/linux/input/accelerator.h"

namespace kelvo::platform::linux_backend {
namespace {

// `modifiers` is a mask of kCtrl, kShift, kAlt and kSuper; `keysym` and `error` are checked only
// for the matching outcome.
struct Case {
  const char* text;
  bool ok;
  std::uint32_t modifiers;
  std::uint32_t keysym;
  const char* error;
};

TEST(Accelerator, Table) {
  // Modifier names and letters match without regard to case, and a letter gives its lower-case
  // keysym (K and k give XK_k, É gives XK_eacute). Names such as Enter, ArrowUp and PageDown map
  // to XK_Return, XK_Up and XK_Next, and a '+' after the last separator is itself the key.
  const Case cases[] = {
      {"Ctrl+Shift+Alt+K", true, kCtrl | kShift | kAlt, XK_k, ""},
      {"ctrl+shift+alt+k", true, kCtrl | kShift | kAlt, XK_k, ""},
      {"Super+K", true, kSuper, XK_k, ""},
      {"Ctrl+Alt+Super+F5", true, kCtrl | kAlt | kSuper, XK_F5, ""},
      {"Ctrl+Space", true, kCtrl, XK_space, ""},
      {"Ctrl+Enter", true, kCtrl, XK_Return, ""},
      {"Alt+ArrowUp", true, kAlt, XK_Up, ""},
      {"Ctrl+PageDown", true, kCtrl, XK_Next, ""},
      {"Ctrl+Escape", true, kCtrl, XK_Escape, ""},
      {"Ctrl+F12", true, kCtrl, XK_F12, ""},
      {"Ctrl+7", true, kCtrl, XK_7, ""},
      {"Ctrl+Shift+!", true, kCtrl | kShift, XK_exclam, ""},
      {"Ctrl+Shift++", true, kCtrl | kShift, XK_plus, ""},
      {"Ctrl+/", true, kCtrl, XK_slash, ""},
      {"Ctrl+\xC3\x89", true, kCtrl, XK_eacute, ""},  // É, recorded upper-case
      {"Ctrl+Insert", true, kCtrl, XK_Insert, ""},
      {"", false, 0, 0, "the shortcut is empty"},
      {"Ctrl+", false, 0, 0, "the shortcut names no key"},
      {"Ctrl+Shift", false, 0, 0, "the shortcut names no key besides its modifiers"},
      {"Super", false, 0, 0, "the shortcut names no key besides its modifiers"},
      {"Hyper+K", false, 0, 0, "unknown modifier 'Hyper'"},
      {"Ctrl+NoSuchKey", false, 0, 0, "unknown key 'NoSuchKey'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_accelerator(c.text);
    // The parser's error is printed when the outcome is unexpected.
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->modifiers, c.modifiers);
      EXPECT_EQ(r->key, c.keysym);
    } else {
      // A text ending in a bare '+' names no key, while one made only of modifiers gets its own
      // message.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvo::platform::linux_backend
