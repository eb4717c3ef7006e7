#include "shell/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "fakes.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;

// Records what the run step hands over, in order.
class FakeBuilder : public ShellBuilder {
 public:
  void single_instance(std::string id, SecondInstanceHandler h) override {
    log.push_back("single_instance " + id + (h ? " handler" : ""));
    on_second = std::move(h);
  }
  void clipboard() override {
    log.push_back(std::string("clipboard") + (stored_clipboard() ? " stored" : ""));
  }
  void command_handler(CommandHandler h) override {
    log.push_back(std::string("command_handler") + (stored_clipboard() ? " stored" : ""));
    dispatch = std::move(h);
  }
  void global_hotkeys(HotkeyHandler h) override {
    log.push_back("global_hotkeys");
    on_hotkey = std::move(h);
  }
  void launch_at_login(std::vector<std::string> args) override {
    std::string line = "launch_at_login";
    for (auto& a : args) line += " " + a;
    log.push_back(line);
  }
  void setup(SetupStep step) override {
    log.push_back("setup");
    setup_step = std::move(step);
  }
  Result<int> run(std::unique_ptr<config::AppContext>) override { return 0; }

  std::vector<std::string> log;
  SecondInstanceHandler on_second;
  CommandHandler dispatch;
  HotkeyHandler on_hotkey;
  SetupStep setup_step;
};

TEST(RunStep, RegistersTheServicesInOrder) {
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
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(s);
  EXPECT_FALSE(pthread_equal(self, pthread_self()));
  EXPECT_EQ(stack, 8388608u);
  EXPECT_STREQ(name, "gen-app-context");
}

TEST(StartupThread, ReportsAThreadThatCannotStartAndPassesOnWhatTheBodyThrows) {
  bool ran = false;
  Status s = shell::run_on_thread_with_stack("t", std::size_t(1) << 62, [&] { ran = true; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "unable to create thread with 8MiB stack");
  EXPECT_FALSE(ran);
  EXPECT_THROW((void)shell::run_on_thread_with_stack("t", 1 << 20, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace kelvo::test
