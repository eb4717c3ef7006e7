#pragma once
// DEFAULT_WINDOW_ICON: 32 x 32 raw RGBA (rows top to bottom), a thick white
// plus sign with rounded arm ends on a transparent ground. The edge pixels
// get partial alpha from 4 x 4 supersampling. Computed at compile time.
#include <array>
#include <cstdint>

namespace kelvo::config {

inline constexpr int kIconSize = 32;

namespace detail {

// Inside a capsule: distance from the segment (ax..bx at y = ay, or vertical)
// at most r. Coordinates are in 1/8 pixel units so everything stays integral.
constexpr bool in_capsule(long px, long py, long ax, long ay, long bx, long by, long r) {
  const long cx = px < ax ? ax : (px > bx ? bx : px);
  const long cy = py < ay ? ay : (py > by ? by : py);
  const long dx = px - cx;
  const long dy = py - cy;
  return dx * dx + dy * dy <= r * r;
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  // Arms from 9 to 23 px around the centre (16, 16), radius 4 px.
  constexpr long lo = 9 * 8, hi = 23 * 8, mid = 16 * 8, r = 4 * 8;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const long qx = x * 8 + 1 + sx * 2;
          const long qy = y * 8 + 1 + sy * 2;
          if (in_capsule(qx, qy, lo, mid, hi, mid, r) || in_capsule(qx, qy, mid, lo, mid, hi, r))
            ++hits;
        }
      }
      const std::size_t i = static_cast<std::size_t>(y * kIconSize + x) * 4;
      if (hits == 0) continue;  // transparent ground stays all zero
      px[i] = px[i + 1] = px[i + 2] = 255;
      px[i + 3] = static_cast<std::uint8_t>(hits * 255 / 16);
    }
  }
  return px;
}

}  // namespace detail

inline constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> DEFAULT_WINDOW_ICON =
    detail::make_icon();

}  // namespace kelvo::config
