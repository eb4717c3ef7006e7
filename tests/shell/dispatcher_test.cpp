#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "fakes.h"
#include "shell/runtime.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using shell::AiDone;
using shell::AiReply;
using shell::CommandBodies;
using shell::Dispatcher;
using shell::TaskRuntime;

// Bodies that record what they were given and answer fixed values.
struct Recorder {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_arg;
  platform::App* last_app = nullptr;
  std::thread::id last_thread;

  void note(platform::App* app, std::string arg) {
    std::lock_guard lock(mu);
    ++calls;
    last_app = app;
    last_arg = std::move(arg);
    last_thread = std::this_thread::get_id();
  }
};

CommandBodies recording_bodies(Recorder& r) {
  CommandBodies b;
  b.call_ai = [&r](const nlohmann::json& req, AiDone done) {
    r.note(nullptr, req.dump());
    if (!req.is_object()) return done(AiReply{AiReply::InvalidRequest, "expected an AiRequest object"});
    done(AiReply{AiReply::Answer, "answer to " + req.value("user_text", std::string())});
  };
  b.call_ai_refine = [&r](const nlohmann::json& req, AiDone done) {
    r.note(nullptr, req.dump());
    done(AiReply{AiReply::Failed, "API error 500: boom"});
  };
  b.capture_selection = [&r](platform::App& app) {
    r.note(&app, "");
    return Result<std::string>("captured");
  };
  b.paste_in_source = [&r](platform::App& app) {
    r.note(&app, "");
    return Status::fail("No source window to paste into");
  };
  b.register_hotkey = [&r](platform::App& app, std::string_view h) {
    r.note(&app, std::string(h));
    return Result<std::string>(std::string(h));
  };
  b.register_mouse_hotkey = [&r](std::string_view h) {
    r.note(nullptr, std::string(h));
    return Result<std::string>(std::string(h));
  };
  b.restore_clipboard = [&r](platform::App& app) { r.note(&app, ""); };
  b.copy_to_clipboard = [&r](platform::App& app, std::string_view t) {
    r.note(&app, std::string(t));
    return Status::fail("clipboard is busy");
  };
  b.hold_triggers = [&r](platform::App& app, bool hold) {
    r.note(&app, hold ? "hold" : "let go");
    return Status::ok();
  };
  return b;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SHORTCUT_TRIGGERED = false;
    PENDING_NAV().set("");
  }
  std::shared_ptr<FakeCall> call(const std::string& name, const std::string& args = "{}") {
    auto c = std::make_shared<FakeCall>(name, args);
    taken = dispatch(app, c);
    return c;
  }
  // Answered, waiting for the runtime where needed.
  std::shared_ptr<FakeCall> answered(const std::string& name, const std::string& args = "{}") {
    auto c = call(name, args);
    EXPECT_TRUE(taken) << name;
    EXPECT_TRUE(c->wait()) << name << " was never answered";
    return c;
  }

  FakeApp app;
  Recorder rec;
  TaskRuntime rt{2, 4};  // after app: joined before app goes
  Dispatcher dispatch{recording_bodies(rec), rt};
  bool taken = false;
};

TEST_F(DispatcherTest, TakesExactlyTheCommandNames) {
  std::vector<std::shared_ptr<FakeCall>> calls;
  {
    TaskRuntime local{2, 4};
    Dispatcher d{recording_bodies(rec), local};
    for (const char* name :
         {"call_ai", "call_ai_refine", "capture_selection", "paste_in_source", "check_nav",
          "check_shortcut", "show_overlay", "hide_overlay", "register_hotkey",
          "register_mouse_hotkey", "restore_clipboard", "copy_to_clipboard", "protect_secret",
          "unprotect_secret", "hold_triggers", "check_storage"}) {
      calls.push_back(std::make_shared<FakeCall>(name, "{}"));
      EXPECT_TRUE(d(app, calls.back())) << name;
    }
  }  // every task has ended here
  for (const auto& c : calls) EXPECT_EQ(c->answers(), 1) << c->command();
  // Only the commands without a required key reached their bodies.
  EXPECT_EQ(rec.calls, 3);

  for (const char* name : {"Check_nav", "CHECK_NAV", "check_nav ", " check_nav", "checknav", "",
                           "check_nav\n", "call_ai_", "protect"}) {
    auto c = call(name);
    EXPECT_FALSE(taken) << '"' << name << '"';
    EXPECT_FALSE(c->answered()) << '"' << name << '"';
  }
}

TEST_F(DispatcherTest, OnlyTheMainWindowHoldsTheTriggers) {
  struct Case {
    const char* window;
    const char* args;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"main", R"({"hold":true})", true, "null"},
      {"main", R"({"hold":false})", true, "null"},
      {"overlay", R"({"hold":true})", false, "Command hold_triggers not allowed"},
      {"main", "{}", false, "command hold_triggers missing required key hold"},
      {"main", R"({"hold":1})", false,
       "invalid args `hold` for command `hold_triggers`: expected a boolean, found an integer"},
  };
  for (const Case& c : cases) {
    auto call = std::make_shared<FakeCall>("hold_triggers", c.args, c.window);
    ASSERT_TRUE(dispatch(app, call));
    ASSERT_TRUE(call->wait());
    EXPECT_EQ(call->ok(), c.ok) << c.window << " " << c.args;
    EXPECT_EQ(call->text(), c.answer) << c.window << " " << c.args;
  }
  EXPECT_EQ(rec.calls, 2);
  EXPECT_EQ(rec.last_arg, "let go");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndKeyAndSkipTheBody) {
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {"register_hotkey", "{}", "command register_hotkey missing required key hotkey"},
      {"register_hotkey", R"({"hotkey":5})",
       "invalid args `hotkey` for command `register_hotkey`: expected a string, found an integer"},
      {"register_mouse_hotkey", R"({"hotkey":null})",
       "invalid args `hotkey` for command `register_mouse_hotkey`: expected a string, found null"},
      {"copy_to_clipboard", R"({"txt":"a"})", "command copy_to_clipboard missing required key text"},
      {"copy_to_clipboard", R"({"text":["a"]})",
       "invalid args `text` for command `copy_to_clipboard`: expected a string, found an array"},
      {"call_ai", "{}", "command call_ai missing required key request"},
      {"call_ai_refine", R"({"app":1})", "command call_ai_refine missing required key request"},
      {"protect_secret", "{}", "command protect_secret missing required key text"},
      {"unprotect_secret", R"({"text":1.5})",
       "invalid args `text` for command `unprotect_secret`: expected a string, found a floating-point number"},
      {"register_hotkey", "not json", "invalid args for command register_hotkey: the arguments are not valid JSON"},
      {"show_overlay", "[5]", "invalid args for command show_overlay: the arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    auto reply = answered(c.command, c.args);
    EXPECT_FALSE(reply->ok()) << c.command << " " << c.args;
    EXPECT_EQ(reply->text(), c.error) << c.command << " " << c.args;
  }
  EXPECT_EQ(rec.calls, 0);
  // A request record that the provider's reader refuses is an invalid argument too.
  auto refused = answered("call_ai", R"({"request":"text"})");
  EXPECT_EQ(refused->text(),
            "invalid args `request` for command `call_ai`: expected an AiRequest object");
}

TEST_F(DispatcherTest, PromptCountIsAnOptionalUnsigned32BitInteger) {
  struct Case {
    const char* args;
    std::optional<std::uint32_t> height;  // none: rejected
    const char* explanation = "";
  };
  const Case cases[] = {
      {"{}", 428},
      {R"({"promptCount":null})", 428},
      {R"({"promptCount":0})", 200},
      {R"({"promptCount":4})", 384},
      {R"({"promptCount":4294967295})", 4294967295u},
      {R"({"promptCount":3,"app":"x"})", 328},
      {R"({"promptCount":-1})", {}, "expected an unsigned 32-bit integer, found a negative number"},
      {R"({"promptCount":2.5})", {}, "expected an unsigned 32-bit integer, found a floating-point number"},
      {R"({"promptCount":2.0})", {}, "expected an unsigned 32-bit integer, found a floating-point number"},
      {R"({"promptCount":"3"})", {}, "expected an unsigned 32-bit integer, found a string"},
      {R"({"promptCount":true})", {}, "expected an unsigned 32-bit integer, found a boolean"},
      {R"({"promptCount":4294967296})", {},
       "expected an unsigned 32-bit integer, found a number above 4294967295"},
      {R"({"promptCount":1e40})", {}, "expected an unsigned 32-bit integer, found a floating-point number"},
  };
  for (const auto& c : cases) {
    FakeWindow& overlay = app.add_window("overlay");
    auto reply = answered("show_overlay", c.args);
    if (c.height) {
      EXPECT_TRUE(reply->ok()) << c.args << ": " << reply->text();
      EXPECT_EQ(reply->text(), "null");
      EXPECT_EQ(overlay.width, 420u);
      EXPECT_EQ(overlay.height, *c.height) << c.args;
      EXPECT_TRUE(overlay.visible);
    } else {
      EXPECT_EQ(reply->text(), std::string("invalid args `promptCount` for command `show_overlay`: ") +
                                   c.explanation)
          << c.args;
      // The overlay is left as it was.
      EXPECT_EQ(overlay.height, 520u);
      EXPECT_FALSE(overlay.visible);
      EXPECT_TRUE(overlay.always_on_top);
    }
  }
}

TEST_F(DispatcherTest, CheckShortcutReadsAndClearsTheTrigger) {
  EXPECT_EQ(answered("check_shortcut")->text(), "false");
  SHORTCUT_TRIGGERED = true;
  auto first = call("check_shortcut");
  EXPECT_TRUE(first->answered());  // before dispatch returned
  EXPECT_EQ(first->text(), "true");
  EXPECT_EQ(answered("check_shortcut")->text(), "false");
}

TEST_F(DispatcherTest, RepliesAreJsonValuesOrErrorStrings) {
  PENDING_NAV().set("settings");
  EXPECT_EQ(answered("check_nav")->text(), "\"settings\"");
  EXPECT_EQ(answered("check_nav")->text(), "null");

  auto hotkey = answered("register_hotkey", R"({"hotkey":"Ctrl+\"Q\""})");
  EXPECT_TRUE(hotkey->ok());
  EXPECT_EQ(hotkey->text(), R"("Ctrl+\"Q\"")");
  EXPECT_EQ(rec.last_app, &app);

  EXPECT_EQ(answered("register_mouse_hotkey", R"({"hotkey":""})")->text(), "\"\"");
  EXPECT_EQ(answered("restore_clipboard", R"({"anything":1})")->text(), "null");

  auto copy = answered("copy_to_clipboard", R"({"text":"héllo"})");
  EXPECT_FALSE(copy->ok());
  EXPECT_EQ(copy->text(), "clipboard is busy");
  EXPECT_EQ(rec.last_arg, "héllo");

  auto ai = answered("call_ai", R"({"request":{"user_text":"hi"}})");
  EXPECT_TRUE(ai->ok());
  EXPECT_EQ(ai->text(), "\"answer to hi\"");
  auto refine = answered("call_ai_refine", R"({"request":{}})");
  EXPECT_FALSE(refine->ok());
  EXPECT_EQ(refine->text(), "API error 500: boom");

  auto captured = answered("capture_selection");
  EXPECT_EQ(captured->text(), "\"captured\"");
  auto paste = answered("paste_in_source");
  EXPECT_FALSE(paste->ok());
  EXPECT_EQ(paste->text(), "No source window to paste into");

  app.add_window("overlay").failing = {"focus"};
  auto shown = answered("show_overlay");
  EXPECT_FALSE(shown->ok());
  EXPECT_EQ(shown->text(), "focus failed");
  app.fake_window("overlay").failing = {"hide"};
  EXPECT_EQ(answered("hide_overlay")->text(), "hide failed");
}

TEST_F(DispatcherTest, AnAnswerThatIsNotUtf8IsStillSent) {
  Dispatcher d{[] {
                 CommandBodies b;
                 b.call_ai = [](const nlohmann::json&, AiDone done) { done(AiReply{AiReply::Answer, "a\xff" "b"}); };
                 return b;
               }(),
               rt};
  auto c = std::make_shared<FakeCall>("call_ai", R"({"request":{}})");
  ASSERT_TRUE(d(app, c));
  ASSERT_TRUE(c->wait());
  EXPECT_TRUE(c->ok());
  EXPECT_EQ(c->text(), "\"a\xEF\xBF\xBD" "b\"");
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredOnce) {
  CommandBodies b;
  b.register_hotkey = [](platform::App&, std::string_view) -> Result<std::string> {
    throw std::runtime_error("boom");
  };
  b.call_ai = [](const nlohmann::json&, AiDone) { throw std::runtime_error("bang"); };
  b.capture_selection = [](platform::App&) -> Result<std::string> { throw 42; };
  Dispatcher d{b, rt};
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const Case c : {Case{"register_hotkey", R"({"hotkey":"K"})", "command register_hotkey failed: boom"},
                       Case{"call_ai", R"({"request":{}})", "command call_ai failed: bang"},
                       Case{"capture_selection", "{}", "command capture_selection failed"},
                       // no body given at all
                       Case{"paste_in_source", "{}", "command paste_in_source failed: bad_function_call"}}) {
    auto call = std::make_shared<FakeCall>(c.command, c.args);
    ASSERT_TRUE(d(app, call));
    ASSERT_TRUE(call->wait());
    EXPECT_EQ(call->text(), c.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call->answers(), 1);
  }
}

TEST_F(DispatcherTest, ABlockedCaptureDelaysNeitherCheckShortcutNorOtherTasks) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  CommandBodies b = recording_bodies(rec);
  b.capture_selection = [&](platform::App&) {
    ++blocked;
    released.wait();
    return Result<std::string>("late text");
  };
  TaskRuntime one_worker(1, 4);
  Dispatcher d{b, one_worker};

  auto capture1 = std::make_shared<FakeCall>("capture_selection", "{}");
  auto capture2 = std::make_shared<FakeCall>("capture_selection", "{}");
  ASSERT_TRUE(d(app, capture1));
  ASSERT_TRUE(d(app, capture2));
  EXPECT_FALSE(capture1->answered());

  SHORTCUT_TRIGGERED = true;
  auto check = std::make_shared<FakeCall>("check_shortcut", "{}");
  ASSERT_TRUE(d(app, check));
  EXPECT_TRUE(check->answered());
  EXPECT_EQ(check->text(), "true");

  // Both captures hold the blocking pool, not the one worker.
  auto ai = std::make_shared<FakeCall>("call_ai", R"({"request":{"user_text":"x"}})");
  ASSERT_TRUE(d(app, ai));
  ASSERT_TRUE(ai->wait());
  EXPECT_EQ(ai->text(), "\"answer to x\"");
  for (int i = 0; i < 200 && blocked < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(blocked, 2);
  EXPECT_FALSE(capture1->answered());
  EXPECT_FALSE(capture2->answered());

  release.set_value();
  ASSERT_TRUE(capture1->wait());
  ASSERT_TRUE(capture2->wait());
  EXPECT_EQ(capture1->text(), "\"late text\"");
}

TEST_F(DispatcherTest, ProviderCallsHoldNoThreadWhileTheyWait) {
  // The bodies answer only once all three calls are waiting: with one worker
  // and one blocking thread, that needs calls that wait without a thread.
  std::mutex mu;
  std::vector<AiDone> waiting;
  CommandBodies b = recording_bodies(rec);
  b.call_ai = [&](const nlohmann::json& request, AiDone done) {
    if (request.is_null()) return;  // drops its answer
    std::vector<AiDone> all;
    {
      std::lock_guard lock(mu);
      waiting.push_back(std::move(done));
      if (waiting.size() == 3) all.swap(waiting);
    }
    for (auto& d : all) d(AiReply{AiReply::Answer, "together"});
  };
  TaskRuntime one_worker(1, 1);
  Dispatcher d{b, one_worker};
  std::vector<std::shared_ptr<FakeCall>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_shared<FakeCall>("call_ai", R"({"request":{}})"));
    ASSERT_TRUE(d(app, calls.back()));
  }
  for (auto& c : calls) {
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->text(), "\"together\"");
  }
  // A body that lets its answer go unanswered still gets the call answered.
  auto dropped = std::make_shared<FakeCall>("call_ai", R"({"request":null})");
  ASSERT_TRUE(d(app, dropped));
  ASSERT_TRUE(dropped->wait());
  EXPECT_EQ(dropped->text(), "command call_ai ended without an answer");
}

TEST_F(DispatcherTest, SecretsAreProtectedOffTheMainThread) {
  auto prot = answered("protect_secret", R"({"text":"sk-1"})");
  EXPECT_TRUE(prot->ok());
  EXPECT_EQ(prot->text(), "\"protected(sk-1)\"");
  auto back = answered("unprotect_secret", R"x({"text":"protected(sk-1)"})x");
  EXPECT_EQ(back->text(), "\"sk-1\"");
  auto bad = answered("unprotect_secret", R"({"text":"sk-plain"})");
  EXPECT_FALSE(bad->ok());
  EXPECT_EQ(bad->text(), "not a protected text");

  // Not answered before dispatch returns: the work runs elsewhere.
  std::promise<void> gate;
  auto gated = gate.get_future().share();
  struct GatedSecrets : FakeSecrets {
    std::shared_future<void> gate;
    std::thread::id thread;
    Result<std::string> protect(std::string_view plain) override {
      thread = std::this_thread::get_id();
      gate.wait();
      return FakeSecrets::protect(plain);
    }
  };
  GatedSecrets secrets;
  secrets.gate = gated;
  struct SecretApp : FakeApp {
    SecretStore* store = nullptr;
    SecretStore& secrets() override { return *store; }
  } secret_app;
  secret_app.store = &secrets;
  auto c = std::make_shared<FakeCall>("protect_secret", R"({"text":"k"})");
  ASSERT_TRUE(dispatch(secret_app, c));
  EXPECT_FALSE(c->answered());
  gate.set_value();
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(c->text(), "\"protected(k)\"");
  EXPECT_NE(secrets.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelvo::test
