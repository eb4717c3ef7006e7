#include "shell/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "config/app_context.h"
#include "fakes.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;

struct Built {
  int calls = 0;
  bool other_thread = false;
  std::size_t stack = 0;
};

shell::RunInputs inputs(Built& seen, std::function<void(config::AppContextResult&)> fill) {
  const pthread_t caller = pthread_self();
  return {
      config::EmbeddedAssets{},
      [&seen, fill, caller](config::EmbeddedAssets, config::AppContextResult& out) {
        ++seen.calls;
        seen.other_thread = !pthread_equal(caller, pthread_self());
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen.stack);
        pthread_attr_destroy(&attr);
        fill(out);
      },
      [] { return std::string("/nonexistent"); },
  };
}

void good_context(config::AppContextResult& out) {
  out.context.emplace();
  out.context->package.name = "Kelvo";
}

TEST(RunWith, BuildsTheContextOnTheStartupThreadAndRunsTheShell) {
  FakeBuilder builder;
  builder.result = 0;
  bool got_context = false;
  builder.on_run = [&](std::unique_ptr<config::AppContext>& c) {
    got_context = c && c->package.name == "Kelvo";
  };
  Built seen;
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell::run_with(builder, inputs(seen, good_context)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(builder.log,
              ElementsAre("single_instance com.kelvo.app handler", "clipboard",
                          "command_handler stored", "global_hotkeys",
                          "launch_at_login --autostarted", "setup", "run"));
  EXPECT_TRUE(got_context);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.other_thread);
  EXPECT_EQ(seen.stack, 8388608u);
}

TEST(RunWith, FailuresAreOneLineOnStandardErrorAndExitCode101) {
  struct Case {
    const char* what;
    std::function<void(config::AppContextResult&)> fill;
    Result<int> shell_result;
    std::string stderr_text;
    bool ran;
  };
  const Case cases[] = {
      {"context", [](config::AppContextResult& out) { out.error = "bad policy"; }, 0,
       "the generated application context failed during its creation: bad policy\n", false},
      {"run", good_context, Result<int>::fail("cannot open display"),
       "error while running the application: cannot open display\n", true},
  };
  for (const auto& c : cases) {
    FakeBuilder builder;
    builder.result = c.shell_result;
    Built seen;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell::run_with(builder, inputs(seen, c.fill)), 101) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.what;
    EXPECT_EQ(builder.log.back() == "run", c.ran) << c.what;
  }
  // A second start ends quietly with the shell's 0; any code of the shell is passed on.
  FakeBuilder builder;
  builder.result = 3;
  Built seen;
  EXPECT_EQ(shell::run_with(builder, inputs(seen, good_context)), 3);
}

}  // namespace
}  // namespace kelvo::test
