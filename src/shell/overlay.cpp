#include "shell/overlay.h"

#include <algorithm>
#include <limits>

#include "shell/state.h"

namespace kelvo::shell {

std::uint32_t overlay_height(std::uint32_t n) {
  const std::uint64_t h = 44ull * n + (n < 4 ? 196 : 208);
  const std::uint64_t capped = std::min<std::uint64_t>(h, std::numeric_limits<std::uint32_t>::max());
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(capped), 200);
}

Status show_overlay(platform::App& app, std::optional<std::uint32_t> prompt_count) {
  auto overlay = app.window("overlay");
  if (!overlay) return Status::ok();
  (void)overlay->set_size(kOverlayWidth, overlay_height(prompt_count.value_or(kDefaultPromptCount)));
  (void)overlay->set_always_on_top(true);
  OVERLAY_OPEN.exchange(true);
  if (Status s = overlay->show(); !s) return s;
  return overlay->focus();
}

Status hide_overlay(platform::App& app) {
  auto overlay = app.window("overlay");
  if (!overlay) return Status::ok();
  (void)overlay->set_always_on_top(false);
  OVERLAY_OPEN.exchange(false);
  return overlay->hide();
}

}  // namespace kelvo::shell
