#pragma once
// The tray image: a 32 x 32 RGBA PNG of a white plus sign with rounded
// corners on a transparent ground.
#include <cstdint>
#include <span>

namespace kelvo::shell {

extern const std::span<const std::uint8_t> TRAY_ICON_PNG;

}  // namespace kelvo::shell
