#pragma once
// Sizing, raising and hiding the overlay window.
#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace kelvo::shell {

inline constexpr std::uint32_t kOverlayWidth = 420;
inline constexpr std::uint32_t kDefaultPromptCount = 5;

// The overlay's height for a prompt count, at least 200; it saturates at the
// largest 32-bit value instead of wrapping round to a small height.
std::uint32_t overlay_height(std::uint32_t prompt_count);

// No "overlay" window is no failure. Failures of show, focus and hide are
// the answer; size and always-on-top failures are dropped.
Status show_overlay(platform::App& app, std::optional<std::uint32_t> prompt_count);
Status hide_overlay(platform::App& app);

}  // namespace kelvo::shell
