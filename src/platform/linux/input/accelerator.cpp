/*
 * Turns accelerator text into a modifier bitmask and an X keysym. parse_accelerator splits off the
 * key token after the last '+', ORs in one bit per modifier token through modifier_of, and
 * resolves the key through key_of. key_of tries a single UTF-8 character first, then the kNamed
 * table, then F1 to F35, and last XStringToKeysym. Modifier and table names match in any case; the
 * final X lookup takes the name as written.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is kelvo::Status

#include <cctype>
#include <string>

#include "platform/linux/input/accelerator.h"

namespace kelvo::platform::linux_backend {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects a lower-cased name; 0 means not a modifier, which both callers use as the test.
std::uint32_t modifier_of(const std::string& name) {
  if (name == "ctrl" || name == "control") return kCtrl;
  if (name == "shift") return kShift;
  if (name == "alt") return kAlt;
  if (name == "super" || name == "meta") return kSuper;
  return 0;
}

// Key names of the page's key events that are longer than one character.
struct Named {
  const char* name;  // lower case
  KeySym sym;
};
constexpr Named kNamed[] = {
    {"space", XK_space},         {"enter", XK_Return},         {"return", XK_Return},
    {"tab", XK_Tab},             {"escape", XK_Escape},        {"esc", XK_Escape},
    {"backspace", XK_BackSpace}, {"delete", XK_Delete},        {"insert", XK_Insert},
    {"home", XK_Home},           {"end", XK_End},              {"pageup", XK_Prior},
    {"pagedown", XK_Next},       {"arrowup", XK_Up},           {"arrowdown", XK_Down},
    {"arrowleft", XK_Left},      {"arrowright", XK_Right},     {"up", XK_Up},
    {"down", XK_Down},           {"left", XK_Left},            {"right", XK_Right},
    {"capslock", XK_Caps_Lock},  {"numlock", XK_Num_Lock},     {"scrolllock", XK_Scroll_Lock},
    {"pause", XK_Pause},         {"printscreen", XK_Print},    {"contextmenu", XK_Menu},
    {"plus", XK_plus},           {"minus", XK_minus},          {"clear", XK_Clear},
    {"help", XK_Help},
};

// One UTF-8 character to its keysym; NoSymbol when the text is not exactly one.
KeySym single_character(std::string_view s) {
  if (s.empty()) return NoSymbol;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::uint32_t cp;
  std::size_t len;
  // The lead byte sets the sequence length, and its bits left after masking are the code point's
  // high bits.
  if (b(0) < 0x80) {
    cp = b(0), len = 1;
  } else if ((b(0) & 0xE0) == 0xC0) {
    cp = b(0) & 0x1F, len = 2;
  } else if ((b(0) & 0xF0) == 0xE0) {
    cp = b(0) & 0x0F, len = 3;
  } else if ((b(0) & 0xF8) == 0xF0) {
    cp = b(0) & 0x07, len = 4;
  } else {
    return NoSymbol;
  }
  // Text longer than its first character's sequence is a name, not a character: "F5" or "Enter"
  // gives NoSymbol here.
  if (s.size() != len) return NoSymbol;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return NoSymbol;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // C0 and C1 control code points and DEL give NoSymbol.
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
  // Latin-1 keysyms are their code points; the rest of Unicode is offset.
  KeySym sym = cp <= 0xFF ? cp : 0x01000000 | cp;
  // XConvertCase makes "K" and "k" the same key: 'K' (0x4B) becomes XK_k (0x6B).
  KeySym low = sym, up = sym;
  XConvertCase(sym, &low, &up);
  return low;
}

KeySym key_of(std::string_view name) {
  // A single character is tried first, so "+" or "!" is never looked up as a name.
  if (KeySym sym = single_character(name); sym != NoSymbol) return sym;
  const std::string l = lower(name);
  for (const Named& n : kNamed)
    if (l == n.name) return n.sym;
  // "f12" gives digits "12" and XK_F1 + 11; "f0" and "f36" fall through to XStringToKeysym.
  if (l.size() >= 2 && l[0] == 'f' && std::isdigit(static_cast<unsigned char>(l[1]))) {
    const std::string digits = l.substr(1);
    // At most two digits keeps std::stoi well inside int range.
    if (digits.size() <= 2 && digits.find_first_not_of("0123456789") == std::string::npos) {
      const int n = std::stoi(digits);
      if (n >= 1 && n <= 35) return XK_F1 + (n - 1);
    }
  }
  // Any other X key name, spelled as X spells it ("Return", "KP_Add").
  return XStringToKeysym(std::string(name).c_str());
}

}  // namespace

Result<Shortcut> parse_accelerator(std::string_view text) {
  using R = Result<Shortcut>;
  if (text.empty()) return R::fail("the shortcut is empty");
  // The plus key itself may end the text: "Ctrl+Shift++".
  std::string_view key_part;
  std::string_view mods_part;
  // A lone "+" is the plus key with no modifiers.
  if (text == "+") {
    key_part = text;
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    key_part = text.substr(text.size() - 1);
    mods_part = text.substr(0, text.size() - 2);
  } else {
    const std::size_t last = text.rfind('+');
    if (last == std::string_view::npos) {
      key_part = text;
    } else {
      key_part = text.substr(last + 1);
      mods_part = text.substr(0, last);
    }
  }
  Shortcut shortcut;
  std::size_t start = 0;
  // Every token between '+' signs must be a modifier: "Ctrl++K" yields tokens "Ctrl" and "", and
  // the empty one fails as an unknown modifier.
  while (!mods_part.empty() && start <= mods_part.size()) {
    const std::size_t plus = mods_part.find('+', start);
    const std::string_view token = mods_part.substr(start, plus == mods_part.npos ? mods_part.npos : plus - start);
    const std::uint32_t bit = modifier_of(lower(token));
    if (bit == 0) return R::fail("unknown modifier '" + std::string(token) + "'");
    shortcut.modifiers |= bit;
    if (plus == mods_part.npos) break;
    start = plus + 1;
  }
  if (key_part.empty()) return R::fail("the shortcut names no key");
  // "Ctrl+Shift" would take "Shift" as its key; a modifier alone in the key place is refused.
  if (modifier_of(lower(key_part)) != 0)
    return R::fail("the shortcut names no key besides its modifiers");
  const KeySym sym = key_of(key_part);
  if (sym == NoSymbol) return R::fail("unknown key '" + std::string(key_part) + "'");
  shortcut.key = static_cast<std::uint32_t>(sym);
  return shortcut;
}

}  // namespace kelvo::platform::linux_backend
