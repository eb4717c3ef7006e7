/*
 * Tests the overlay's height rule and its show and hide commands against a FakeApp whose journal
 * records each window call. Show sizes the window from a prompt count, puts it on top, shows it
 * and focuses it; hide takes it off the top and hides it.
 */
#include "shell/overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Heights for chosen counts, up to the largest count whose height still fits in 32 bits; from
// 97612889 on the result stays at the uint32 maximum instead of wrapping.
TEST(OverlayHeight, FollowsTheRuleAndSaturates) {
  struct Case {
    std::uint32_t count, height;
  };
  const Case cases[] = {
      {0, 200},  {1, 240},  {2, 284},  {3, 328},  {4, 384},   {5, 428},
      {6, 472},  {7, 516},  {8, 560},  {9, 604},  {10, 648},  {22, 1176},
      {97612888, 4294967280u},  // the last count that fits
      {97612889, 4294967295u},  {4294967295u, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::overlay_height(c.count), c.height) << c.count;
}

TEST(OverlayCommands, ShowSizesRaisesShowsAndFocuses) {
  FakeApp app;
  auto& overlay = app.add_window("overlay");
  // With no prompt count the height is 428, the same as for a count of 5; the width stays 420.
  EXPECT_TRUE(shell::show_overlay(app, std::nullopt));
  EXPECT_THAT(app.journal.entries(),
              ElementsAre("app.window overlay", "overlay.set_size 420x428",
                          "overlay.set_always_on_top true", "overlay.show", "overlay.focus"));
  app.journal.clear();
  EXPECT_TRUE(shell::hide_overlay(app));
  EXPECT_THAT(app.journal.entries(),
              ElementsAre("app.window overlay", "overlay.set_always_on_top false", "overlay.hide"));
  EXPECT_FALSE(overlay.visible);
  EXPECT_FALSE(overlay.always_on_top);
  // Hiding a hidden overlay is the same.
  EXPECT_TRUE(shell::hide_overlay(app));
}

TEST(OverlayCommands, Failures) {
  struct Case {
    std::vector<std::string> failing;
    std::string show_error;  // empty: success
    std::vector<std::string> show_ops;
  };
  // Failures of set_size and set_always_on_top are ignored; a failed show ends the command before
  // focus and its error is returned; a failed focus is returned after every step ran.
  const Case cases[] = {
      {{"set_size", "set_always_on_top"}, "",
       {"overlay.set_size 420x200", "overlay.set_always_on_top true", "overlay.show", "overlay.focus"}},
      {{"show"}, "show failed",
       {"overlay.set_size 420x200", "overlay.set_always_on_top true", "overlay.show"}},
      {{"focus"}, "focus failed",
       {"overlay.set_size 420x200", "overlay.set_always_on_top true", "overlay.show", "overlay.focus"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.add_window("overlay").failing = c.failing;
    Status s = shell::show_overlay(app, 0u);
    EXPECT_EQ(s ? std::string() : s.error(), c.show_error);
    auto ops = app.journal.entries();
    // Drops the "app.window overlay" lookup that begins every run.
    ops.erase(ops.begin());
    EXPECT_EQ(ops, c.show_ops);
  }
  FakeApp app;
  app.add_window("overlay").failing = {"set_always_on_top", "hide"};
  Status hidden = shell::hide_overlay(app);
  ASSERT_FALSE(hidden);
  // Only the hide error comes back; the failed set_always_on_top before it is ignored.
  EXPECT_EQ(hidden.error(), "hide failed");
}

TEST(OverlayCommands, NoOverlayWindowIsNoFailure) {
  FakeApp app;
  app.add_window("main");
  // Without an overlay window both commands succeed after the lookup alone.
  EXPECT_TRUE(shell::show_overlay(app, 3u));
  EXPECT_TRUE(shell::hide_overlay(app));
  EXPECT_THAT(app.journal.entries(), ElementsAre("app.window overlay", "app.window overlay"));
}

}  // namespace
}  // namespace kelvo::test
