/*
 * Sizes, raises and hides the overlay window, and hands it the keys typed before it had the focus.
 * show_overlay sets the size and always-on-top, marks OVERLAY_OPEN, then shows and focuses the
 * window and asks the desktop to deliver the held keys within kGiveKeysMs. hide_overlay clears
 * always-on-top and OVERLAY_OPEN and drops the held keys before hiding.
 */
#include "shell/overlay.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/log.h"
#include "state/state.h"

namespace kelvo::shell {

namespace {
// From show_overlay to the window manager giving the overlay the focus.
constexpr std::uint32_t kGiveKeysMs = 2000;

// The keys held since the trigger are typed into the overlay once it has the focus.
void give_held_keys(platform::App& app) {
  app.desktop().give_held_keys(kGiveKeysMs, [](bool given, std::size_t presses) {
    if (!given) {
      log::warn("The overlay did not get the focus: " + std::to_string(presses) +
                " keys typed meanwhile are dropped");
    } else if (presses > 0) {
      log::info("Keys typed before the overlay had the focus are given to it: " + std::to_string(presses));
    }
  });
}
}  // namespace

std::uint32_t overlay_height(std::uint32_t n) {
  // 44 per prompt plus 196 below four prompts or 208 from four on, so 5 prompts give 428; this is
  // computed in 64 bits so a huge count cannot wrap.
  const std::uint64_t h = 44ull * n + (n < 4 ? 196 : 208);
  const std::uint64_t capped = std::min<std::uint64_t>(h, std::numeric_limits<std::uint32_t>::max());
  // With no prompts the sum is 196, which is raised to 200.
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(capped), 200);
}

Status show_overlay(platform::App& app, std::optional<std::uint32_t> prompt_count) {
  auto overlay = app.window("overlay");
  if (!overlay) return Status::ok();
  (void)overlay->set_size(kOverlayWidth, overlay_height(prompt_count.value_or(kDefaultPromptCount)));
  (void)overlay->set_always_on_top(true);
  OVERLAY_OPEN.exchange(true);
  if (Status s = overlay->show(); !s) return s;
  Status focused = overlay->focus();
  // The held keys are handed over even when focus failed, and the callback then reports them as
  // dropped.
  give_held_keys(app);
  return focused;
}

Status hide_overlay(platform::App& app) {
  auto overlay = app.window("overlay");
  if (!overlay) return Status::ok();
  (void)overlay->set_always_on_top(false);
  OVERLAY_OPEN.exchange(false);
  app.desktop().drop_held_keys();
  return overlay->hide();
}

}  // namespace kelvo::shell
