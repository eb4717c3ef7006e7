#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro

#include "platform/linux/input/key_places.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kelvo::platform::linux_backend {
namespace {

// The US layout's places by XKB key name, which name a key's place whatever
// keycodes the keyboard model gives.
struct UsKey {
  KeySym sym;
  const char* name;
};
constexpr UsKey kUsLayout[] = {
    {XK_grave, "TLDE"},        {XK_asciitilde, "TLDE"},   {XK_1, "AE01"},
    {XK_exclam, "AE01"},       {XK_2, "AE02"},            {XK_at, "AE02"},
    {XK_3, "AE03"},            {XK_numbersign, "AE03"},   {XK_4, "AE04"},
    {XK_dollar, "AE04"},       {XK_5, "AE05"},            {XK_percent, "AE05"},
    {XK_6, "AE06"},            {XK_asciicircum, "AE06"},  {XK_7, "AE07"},
    {XK_ampersand, "AE07"},    {XK_8, "AE08"},            {XK_asterisk, "AE08"},
    {XK_9, "AE09"},            {XK_parenleft, "AE09"},    {XK_0, "AE10"},
    {XK_parenright, "AE10"},   {XK_minus, "AE11"},        {XK_underscore, "AE11"},
    {XK_equal, "AE12"},        {XK_plus, "AE12"},         {XK_q, "AD01"},
    {XK_w, "AD02"},            {XK_e, "AD03"},            {XK_r, "AD04"},
    {XK_t, "AD05"},            {XK_y, "AD06"},            {XK_u, "AD07"},
    {XK_i, "AD08"},            {XK_o, "AD09"},            {XK_p, "AD10"},
    {XK_bracketleft, "AD11"},  {XK_braceleft, "AD11"},    {XK_bracketright, "AD12"},
    {XK_braceright, "AD12"},   {XK_a, "AC01"},            {XK_s, "AC02"},
    {XK_d, "AC03"},            {XK_f, "AC04"},            {XK_g, "AC05"},
    {XK_h, "AC06"},            {XK_j, "AC07"},            {XK_k, "AC08"},
    {XK_l, "AC09"},            {XK_semicolon, "AC10"},    {XK_colon, "AC10"},
    {XK_apostrophe, "AC11"},   {XK_quotedbl, "AC11"},     {XK_z, "AB01"},
    {XK_x, "AB02"},            {XK_c, "AB03"},            {XK_v, "AB04"},
    {XK_b, "AB05"},            {XK_n, "AB06"},            {XK_m, "AB07"},
    {XK_comma, "AB08"},        {XK_less, "AB08"},         {XK_period, "AB09"},
    {XK_greater, "AB09"},      {XK_slash, "AB10"},        {XK_question, "AB10"},
    {XK_backslash, "BKSL"},    {XK_bar, "BKSL"},          {XK_space, "SPCE"},
    {XK_Control_L, "LCTL"},    {XK_Shift_L, "LFSH"},      {XK_Alt_L, "LALT"},
    {XK_Super_L, "LWIN"},      {XK_Insert, "INS"},
};

const char* us_key_name(KeySym sym) {
  for (const UsKey& k : kUsLayout)
    if (k.sym == sym) return k.name;
  return nullptr;
}

// The first group, in order, with a key giving sym; in that group the key
// with the lowest level (a digit unshifted before one shifted), then the
// lowest keycode.
KeyPlace in_groups(XkbDescPtr xkb, KeySym sym) {
  int groups = 0;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc)
    groups = std::max(groups, int(XkbKeyNumGroups(xkb, kc)));
  for (int g = 0; g < groups; ++g) {
    int best_level = INT_MAX;
    unsigned best = 0;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (g >= XkbKeyNumGroups(xkb, kc)) continue;
      const int width = XkbKeyGroupWidth(xkb, kc, g);
      for (int level = 0; level < width && level < best_level; ++level) {
        if (XkbKeySymEntry(xkb, kc, level, g) == sym) {
          best_level = level;
          best = unsigned(kc);
          break;
        }
      }
    }
    if (best != 0) return KeyPlace{best, g, {}};
  }
  return {};
}

unsigned by_name(XkbDescPtr xkb, const char* name) {
  if (!xkb->names || !xkb->names->keys) return 0;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc)
    if (std::strncmp(xkb->names->keys[kc].name, name, XkbKeyNameLength) == 0) return unsigned(kc);
  return 0;
}

}  // namespace

KeyPlace find_key_place(Display* dpy, unsigned long keysym) {
  if (keysym == NoSymbol) return KeyPlace{0, -1, "the key has no symbol"};
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) {
    // A server without XKB has one layout, as the core keymap gives it.
    const unsigned code = XKeysymToKeycode(dpy, keysym);
    if (code != 0) return KeyPlace{code, 0, {}};
    return KeyPlace{0, -1, "no key of this keyboard gives it"};
  }
  KeyPlace place = in_groups(xkb, keysym);
  if (place.code == 0) {
    const char* name = us_key_name(keysym);
    if (!name) {
      place.why_not = "no layout group of this keyboard has it, nor has the US layout";
    } else if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) != Success) {
      place.why_not = "no layout group of this keyboard has it, and the X server names no keys";
    } else if ((place.code = by_name(xkb, name)) == 0) {
      place.why_not = std::string("no layout group of this keyboard has it, nor a key named ") + name;
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return place;
}

}  // namespace kelvo::platform::linux_backend
