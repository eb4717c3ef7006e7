/*
 * Checks that shell::register_services hands the builder its plugins in a fixed order and keeps
 * each callback it is given, and that run_on_thread_with_stack runs a body on a separate named
 * thread with the requested stack, reports a thread it cannot create and rethrows what the body
 * throws.
 */
#include "shell/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "fakes.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;

TEST(RunStep, RegistersTheServicesInOrder) {
  // The stored clipboard is a global pointer; clearing it before and after keeps this test from
  // seeing a stale one or leaving one to a local behind.
  register_stored_clipboard(nullptr);
  FakeBuilder builder;
  StoredClipboard stored;
  std::vector<std::string> called;
  shell::register_services(
      builder, stored,
      {[&](App&, std::vector<std::string>, std::string) { called.push_back("second"); },
       [&](App&, std::shared_ptr<Call>) {
         called.push_back("dispatch");
         return true;
       },
       [&](App&, const Shortcut&, KeyState) { called.push_back("hotkey"); },
       [&](App&) {
         called.push_back("setup");
         return Status::ok();
       }});
  EXPECT_THAT(builder.log,
              ElementsAre("single_instance com.kelvo.app handler", "clipboard",
                          "command_handler stored", "global_hotkeys",
                          "launch_at_login --autostarted", "setup"));
  EXPECT_EQ(stored_clipboard(), &stored);
  EXPECT_EQ(stored.get(), "");
  FakeApp app;
  // Calling each stored callback and checking the called order confirms the builder kept the four
  // callbacks passed in.
  builder.on_second(app, {}, "");
  builder.dispatch(app, nullptr);
  builder.on_hotkey(app, {}, KeyState::Pressed);
  (void)builder.setup_step(app);
  EXPECT_THAT(called, ElementsAre("second", "dispatch", "hotkey", "setup"));
  register_stored_clipboard(nullptr);
}

TEST(StartupThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  pthread_t self{};
  Status s = shell::run_on_thread_with_stack(shell::kStartupThreadName, shell::kStartupStackBytes, [&] {
    self = pthread_self();
    pthread_attr_t attr;
    // pthread_getattr_np and pthread_getname_np are glibc extensions that read the calling
    // thread's own attributes.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(s);
  EXPECT_FALSE(pthread_equal(self, pthread_self()));
  // 8388608 is 8 × 1024 × 1024 bytes.
  EXPECT_EQ(stack, 8388608u);
  EXPECT_STREQ(name, "gen-app-context");
}

TEST(StartupThread, ReportsAThreadThatCannotStartAndPassesOnWhatTheBodyThrows) {
  bool ran = false;
  // A 2^62-byte stack cannot be allocated, so thread creation fails and the body never runs; the
  // expected message names 8MiB whatever size was asked.
  Status s = shell::run_on_thread_with_stack("t", std::size_t(1) << 62, [&] { ran = true; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "unable to create thread with 8MiB stack");
  EXPECT_FALSE(ran);
  // An exception thrown on the worker thread reaches the caller with its type intact.
  EXPECT_THROW((void)shell::run_on_thread_with_stack("t", 1 << 20, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace kelvo::test
