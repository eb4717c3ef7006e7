/*
 * Drives the shell Dispatcher against the program's own command registry, with recording bodies
 * put in place of the commands that touch capture, hotkeys, the clipboard or a provider. Each test
 * builds FakeCall objects, hands them to a dispatcher along with a FakeApp, and checks whether the
 * call was taken, how often it was answered and the reply text. Together the tests pin exact name
 * matching, per-window permission, argument error messages, JSON encoding of replies, the handling
 * of throwing or silent bodies, and which commands answer inline, on a worker, on the blocking
 * pool or later through Done. A last test checks that a bad registration throws and leaves the
 * registry unchanged.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "app/commands.h"
#include "fakes.h"
#include "provider/records.h"
#include "shell/runtime.h"
#include "state/state.h"

namespace kelvo::test {
namespace {

using provider::AiRefineRequest;
using provider::AiRequest;
using shell::Dispatcher;
using shell::Done;
using shell::Registry;
using shell::TaskRuntime;

// A complete request record for call_ai, or for call_ai_refine with feedback.
std::string request_args(const std::string& user_text) {
  // The record carries every field AiRequest is read from, so reading succeeds and the recording
  // body is reached; nothing is sent because call_ai is replaced.
  return nlohmann::json{{"request",
                         {{"provider", "Ollama"}, {"api_url", "http://127.0.0.1:9/"}, {"api_key", ""},
                          {"model", "m"}, {"system_prompt", "p"}, {"user_text", user_text}}}}
      .dump();
}
std::string refine_args() {
  // The same record with current_result and feedback in place of user_text, as AiRefineRequest is
  // read.
  return nlohmann::json{{"request",
                         {{"provider", "Ollama"}, {"api_url", "http://127.0.0.1:9/"}, {"api_key", ""},
                          {"model", "m"}, {"system_prompt", "p"}, {"current_result", "r"},
                          {"feedback", "f"}}}}
      .dump();
}

// Bodies that record what they were given and answer fixed values.
struct Recorder {
  // Atomic because tests read it while pool threads may still be running bodies; the other fields
  // are written only under mu.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_arg;
  platform::App* last_app = nullptr;
  std::thread::id last_thread;

  // Some bodies pass nullptr rather than the app they get, so last_app shows the dispatcher's app
  // only after a body that passes it.
  void note(platform::App* app, std::string arg) {
    std::lock_guard lock(mu);
    ++calls;
    last_app = app;
    last_arg = std::move(arg);
    last_thread = std::this_thread::get_id();
  }
};

// The program's own registrations, with recording bodies where the real ones
// reach capture, the hotkeys or a provider.
Registry recording_commands(Recorder& r) {
  // Starting from kelvo_commands keeps each command's allowed windows, threading mode and argument
  // reader; replace swaps only the body, and the new body must have the same type.
  Registry c = shell::kelvo_commands();
  c.replace("call_ai", [&r](platform::App&, const AiRequest& req, Done done) {
    r.note(nullptr, req.user_text);
    // Asynchronous bodies answer through done rather than a return value; the dispatcher
    // JSON-encodes the string, so "hi" comes back as "\"answer to hi\"".
    done(Result<std::string>("answer to " + req.user_text));
  });
  c.replace("call_ai_refine", [&r](platform::App&, const AiRefineRequest& req, Done done) {
    r.note(nullptr, req.feedback);
    // A failed Result is sent as the bare message, not as JSON.
    done(Result<std::string>::fail("API error 500: boom"));
  });
  c.replace("capture_selection", [&r](platform::App& app) {
    r.note(&app, "");
    return Result<std::string>("captured");
  });
  c.replace("paste_in_source", [&r](platform::App& app) {
    r.note(&app, "");
    return Status::fail("No source window to paste into");
  });
  c.replace("register_hotkey", [&r](platform::App& app, std::string_view h) {
    r.note(&app, std::string(h));
    return Result<std::string>(std::string(h));
  });
  c.replace("register_mouse_hotkey", [&r](platform::App&, std::string_view h) {
    r.note(nullptr, std::string(h));
    return Result<std::string>(std::string(h));
  });
  c.replace("restore_clipboard", [&r](platform::App& app) { r.note(&app, ""); });
  c.replace("copy_to_clipboard", [&r](platform::App& app, std::string_view t) {
    r.note(&app, std::string(t));
    // Always fails, so a test can check both that the failure text is the reply and that the text
    // still reached the body.
    return Status::fail("clipboard is busy");
  });
  c.replace("hold_triggers", [&r](platform::App& app, bool hold) {
    // Records the flag as text so a test can see which value the last call carried.
    r.note(&app, hold ? "hold" : "let go");
    return Status::ok();
  });
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two are process-wide, so each test clears them; a leftover value would show up in
    // check_shortcut or check_nav replies.
    SHORTCUT_TRIGGERED = false;
    PENDING_NAV().set("");
  }
  std::shared_ptr<FakeCall> call(const std::string& name, const std::string& args = "{}") {
    auto c = std::make_shared<FakeCall>(name, args);
    // A false return means the dispatcher did not take the name and the call was left unanswered.
    taken = dispatch(app, c);
    return c;
  }
  // Answered, waiting for the runtime where needed.
  std::shared_ptr<FakeCall> answered(const std::string& name, const std::string& args = "{}") {
    auto c = call(name, args);
    EXPECT_TRUE(taken) << name;
    // A false wait means no answer came, which the message reports.
    EXPECT_TRUE(c->wait()) << name << " was never answered";
    return c;
  }

  FakeApp app;
  Recorder rec;
  TaskRuntime rt{2, 4};  // after app: joined before app goes
  // Declared after rt and rec, so it is destroyed first while the runtime and the recorder its
  // bodies write to still exist.
  Dispatcher dispatch{recording_commands(rec), rt};
  bool taken = false;
};

TEST_F(DispatcherTest, TakesExactlyTheCommandNames) {
  std::vector<std::shared_ptr<FakeCall>> calls;
  {
    TaskRuntime local{2, 4};
    Dispatcher d{recording_commands(rec), local};
    for (const std::string& name : shell::kelvo_commands().names()) {
      calls.push_back(std::make_shared<FakeCall>(name, "{}"));
      // Every registered name is taken even with "{}"; the commands that need a key answer with an
      // argument error instead of running their bodies.
      EXPECT_TRUE(d(app, calls.back())) << name;
    }
  }  // every task has ended here
  // Each call is answered exactly once, whether by a body or by an error.
  for (const auto& c : calls) EXPECT_EQ(c->answers(), 1) << c->command();
  // Only the commands without a required key reached their bodies.
  EXPECT_EQ(rec.calls, 3);

  // A change of case, surrounding whitespace, a trailing newline, a missing underscore, an extra
  // character or a bare prefix does not name a command, so such calls get neither a true return
  // nor any answer.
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
  // Only the two valid main-window calls reached the body, and the second of them carried false.
  EXPECT_EQ(rec.calls, 2);
  EXPECT_EQ(rec.last_arg, "let go");
}

// The pages' windows may call every command without a grant, except where a
// registration names the windows that may.
TEST_F(DispatcherTest, EachWindowCallsTheCommandsItsRegistrationAllows) {
  // This is the only pair expected to be refused; every other command from either window must
  // answer with something other than the not-allowed text, even if that is an argument error.
  const std::set<std::pair<std::string, std::string>> refused = {{"overlay", "hold_triggers"}};
  std::vector<std::shared_ptr<FakeCall>> calls;
  {
    TaskRuntime local{2, 4};
    Dispatcher d{recording_commands(rec), local};
    for (const char* window : {"main", "overlay"}) {
      for (const std::string& name : shell::kelvo_commands().names()) {
        calls.push_back(std::make_shared<FakeCall>(name, "{}", window));
        EXPECT_TRUE(d(app, calls.back())) << window << " " << name;
      }
    }
  }
  for (const auto& c : calls) {
    ASSERT_TRUE(c->answered()) << c->window_label() << " " << c->command();
    // Refusal is recognised by its exact reply text.
    const bool is_refused = c->text() == "Command " + c->command() + " not allowed";
    EXPECT_EQ(is_refused, refused.count({c->window_label(), c->command()}) == 1)
        << c->window_label() << " " << c->command() << ": " << c->text();
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndKeyAndSkipTheBody) {
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  };
  // Two message forms: a missing key names the command and key plainly, while a value of the wrong
  // type uses backquoted names and states the type found. Arguments that are not JSON, or not an
  // object, get a message naming no key.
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
  // rec.calls counts every recording body, so zero shows that no failing case ran one.
  EXPECT_EQ(rec.calls, 0);
  // A request record that the provider's reader refuses is an invalid argument too.
  auto refused = answered("call_ai", R"({"request":"text"})");
  EXPECT_EQ(refused->text(), "invalid args `request` for command `call_ai`: invalid type: string \"text\", "
                             "expected struct AiRequest");
  EXPECT_EQ(answered("call_ai_refine", R"({"request":{"feedback":"f"}})")->text(),
            "invalid args `request` for command `call_ai_refine`: missing field `provider`");
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(DispatcherTest, PromptCountIsAnOptionalUnsigned32BitInteger) {
  struct Case {
    const char* args;
    std::optional<std::uint32_t> height;  // none: rejected
    const char* explanation = "";
  };
  // Expected heights are what show_overlay sets for each count; an absent key and an explicit null
  // both give 428, and an unknown extra key such as "app" is ignored.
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
    // A fresh overlay is added for every case; the rejected branch relies on the fake's starting
    // state, 520 high, hidden and always on top, to show that a refused call changed nothing.
    FakeWindow& overlay = app.add_window("overlay");
    auto reply = answered("show_overlay", c.args);
    if (c.height) {
      EXPECT_TRUE(reply->ok()) << c.args << ": " << reply->text();
      EXPECT_EQ(reply->text(), "null");
      // Showing the overlay also sets its width to 420 whatever the count.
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

// The first call sees the cleared trigger from SetUp.
TEST_F(DispatcherTest, CheckShortcutReadsAndClearsTheTrigger) {
  EXPECT_EQ(answered("check_shortcut")->text(), "false");
  SHORTCUT_TRIGGERED = true;
  auto first = call("check_shortcut");
  EXPECT_TRUE(first->answered());  // before dispatch returned
  EXPECT_EQ(first->text(), "true");
  // Reading the trigger clears it, so the next call answers false again.
  EXPECT_EQ(answered("check_shortcut")->text(), "false");
}

// A command that takes no argument never looks at the argument text.
TEST_F(DispatcherTest, CommandsWithoutArgumentsReadNone) {
  // check_nav should reply with this value, JSON-encoded, even though its argument text below
  // cannot be parsed.
  PENDING_NAV().set("builder");
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"check_nav", "not json", "\"builder\""},
      {"check_shortcut", "[1,2]", "false"},
      {"hide_overlay", "", "null"},
      {"restore_clipboard", "\"text\"", "null"},
      {"capture_selection", "{", "\"captured\""},
  };
  for (const Case& c : cases) {
    auto reply = answered(c.command, c.args);
    EXPECT_TRUE(reply->ok()) << c.command << ": " << reply->text();
    EXPECT_EQ(reply->text(), c.answer) << c.command;
  }
}

TEST_F(DispatcherTest, RepliesAreJsonValuesOrErrorStrings) {
  PENDING_NAV().set("settings");
  EXPECT_EQ(answered("check_nav")->text(), "\"settings\"");
  // Reading the pending page clears it, so a second check_nav gets null.
  EXPECT_EQ(answered("check_nav")->text(), "null");

  auto hotkey = answered("register_hotkey", R"({"hotkey":"Ctrl+\"Q\""})");
  EXPECT_TRUE(hotkey->ok());
  // The returned string is JSON-encoded, so its inner quotes come back escaped.
  EXPECT_EQ(hotkey->text(), R"("Ctrl+\"Q\"")");
  // register_hotkey passes its app on, which shows the dispatcher handed the body the same
  // FakeApp.
  EXPECT_EQ(rec.last_app, &app);

  EXPECT_EQ(answered("register_mouse_hotkey", R"({"hotkey":""})")->text(), "\"\"");
  // restore_clipboard reads no arguments, so the unknown key is ignored, and its body returns
  // nothing, which replies null.
  EXPECT_EQ(answered("restore_clipboard", R"({"anything":1})")->text(), "null");

  auto copy = answered("copy_to_clipboard", R"({"text":"héllo"})");
  EXPECT_FALSE(copy->ok());
  EXPECT_EQ(copy->text(), "clipboard is busy");
  // The failing body still received the text, non-ASCII bytes intact.
  EXPECT_EQ(rec.last_arg, "héllo");

  auto ai = answered("call_ai", request_args("hi"));
  EXPECT_TRUE(ai->ok());
  EXPECT_EQ(ai->text(), "\"answer to hi\"");
  auto refine = answered("call_ai_refine", refine_args());
  EXPECT_FALSE(refine->ok());
  EXPECT_EQ(refine->text(), "API error 500: boom");

  auto captured = answered("capture_selection");
  EXPECT_EQ(captured->text(), "\"captured\"");
  auto paste = answered("paste_in_source");
  EXPECT_FALSE(paste->ok());
  EXPECT_EQ(paste->text(), "No source window to paste into");

  // Making focus fail on the overlay makes show_overlay fail with the fake's message for that
  // operation.
  app.add_window("overlay").failing = {"focus"};
  auto shown = answered("show_overlay");
  EXPECT_FALSE(shown->ok());
  EXPECT_EQ(shown->text(), "focus failed");
  // fake_window returns the overlay added above, now set to fail on hide instead.
  app.fake_window("overlay").failing = {"hide"};
  EXPECT_EQ(answered("hide_overlay")->text(), "hide failed");
}

// A body answer that is not valid UTF-8 is not an error: the reply stays ok, and the bad byte
// becomes U+FFFD inside the JSON string.
TEST_F(DispatcherTest, AnAnswerThatIsNotUtf8IsStillSent) {
  Registry commands = shell::kelvo_commands();
  commands.replace("call_ai", [](platform::App&, const AiRequest&, Done done) {
    done(Result<std::string>("a\xff" "b"));
  });
  Dispatcher d{std::move(commands), rt};
  auto c = std::make_shared<FakeCall>("call_ai", request_args("x"));
  ASSERT_TRUE(d(app, c));
  ASSERT_TRUE(c->wait());
  EXPECT_TRUE(c->ok());
  EXPECT_EQ(c->text(), "\"a\xEF\xBF\xBD" "b\"");
}

// Every throw becomes a single error reply: a std::exception's what() follows "failed:", any other
// thrown value gets the prefix alone, and an empty std::function fails with bad_function_call.
TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredOnce) {
  Registry b = shell::kelvo_commands();
  b.replace("register_hotkey", [](platform::App&, std::string_view) -> Result<std::string> {
    throw std::runtime_error("boom");
  });
  b.replace("call_ai", [](platform::App&, const AiRequest&, Done) { throw std::runtime_error("bang"); });
  b.replace("capture_selection", [](platform::App&) -> Result<std::string> { throw 42; });
  b.replace("paste_in_source", std::function<Status(platform::App&)>());
  Dispatcher d{std::move(b), rt};
  struct Case {
    const char* command;
    std::string args;
    const char* error;
  };
  for (const Case& c : {Case{"register_hotkey", R"({"hotkey":"K"})", "command register_hotkey failed: boom"},
                        Case{"call_ai", request_args("x"), "command call_ai failed: bang"},
                        Case{"capture_selection", "{}", "command capture_selection failed"},
                        // no body given at all
                        Case{"paste_in_source", "{}", "command paste_in_source failed: bad_function_call"}}) {
    auto call = std::make_shared<FakeCall>(c.command, c.args);
    ASSERT_TRUE(d(app, call));
    ASSERT_TRUE(call->wait());
    EXPECT_EQ(call->text(), c.error);
    // The pause gives a second, late answer time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call->answers(), 1);
  }
}

// With one worker and both captures blocked on released, check_shortcut still answers inline and
// call_ai still completes, so capture_selection must run somewhere other than the worker.
TEST_F(DispatcherTest, ABlockedCaptureDelaysNeitherCheckShortcutNorOtherTasks) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  Registry b = recording_commands(rec);
  b.replace("capture_selection", [&](platform::App&) {
    ++blocked;
    released.wait();
    return Result<std::string>("late text");
  });
  TaskRuntime one_worker(1, 4);
  Dispatcher d{std::move(b), one_worker};

  auto capture1 = std::make_shared<FakeCall>("capture_selection", "{}");
  auto capture2 = std::make_shared<FakeCall>("capture_selection", "{}");
  ASSERT_TRUE(d(app, capture1));
  ASSERT_TRUE(d(app, capture2));
  // The first capture cannot answer until release is set.
  EXPECT_FALSE(capture1->answered());

  SHORTCUT_TRIGGERED = true;
  auto check = std::make_shared<FakeCall>("check_shortcut", "{}");
  ASSERT_TRUE(d(app, check));
  // Answered before dispatch returned, on this thread, while both captures are still blocked.
  EXPECT_TRUE(check->answered());
  EXPECT_EQ(check->text(), "true");

  // Both captures hold the blocking pool, not the one worker.
  auto ai = std::make_shared<FakeCall>("call_ai", request_args("x"));
  ASSERT_TRUE(d(app, ai));
  ASSERT_TRUE(ai->wait());
  EXPECT_EQ(ai->text(), "\"answer to x\"");
  // The bodies start on pool threads at their own pace, so the test polls up to 200 times 5 ms
  // before checking that both began.
  for (int i = 0; i < 200 && blocked < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(blocked, 2);
  EXPECT_FALSE(capture1->answered());
  EXPECT_FALSE(capture2->answered());

  // Opening the gate lets both captures finish, and only then are they answered.
  release.set_value();
  ASSERT_TRUE(capture1->wait());
  ASSERT_TRUE(capture2->wait());
  EXPECT_EQ(capture1->text(), "\"late text\"");
}

TEST_F(DispatcherTest, ProviderCallsHoldNoThreadWhileTheyWait) {
  // The bodies answer only once all three calls are waiting: with one worker
  // and one blocking thread, that needs calls that wait without a thread.
  std::mutex mu;
  std::vector<Done> waiting;
  Registry b = recording_commands(rec);
  b.replace("call_ai", [&](platform::App&, const AiRequest& request, Done done) {
    // Returning without calling done drops it; the dispatcher must still answer the call with an
    // error.
    if (request.user_text == "drop") return;  // drops its answer
    std::vector<Done> all;
    {
      std::lock_guard lock(mu);
      waiting.push_back(std::move(done));
      // The third call takes all three Done handles and answers every call together; the first two
      // bodies return with their Done stored, so they must not keep a thread.
      if (waiting.size() == 3) all.swap(waiting);
    }
    for (auto& d : all) d(Result<std::string>("together"));
  });
  // One worker and one blocking thread, fewer than the three calls that must wait at the same
  // time.
  TaskRuntime one_worker(1, 1);
  Dispatcher d{std::move(b), one_worker};
  std::vector<std::shared_ptr<FakeCall>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_shared<FakeCall>("call_ai", request_args("x")));
    ASSERT_TRUE(d(app, calls.back()));
  }
  for (auto& c : calls) {
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->text(), "\"together\"");
  }
  // A body that lets its answer go unanswered still gets the call answered.
  auto dropped = std::make_shared<FakeCall>("call_ai", request_args("drop"));
  ASSERT_TRUE(d(app, dropped));
  ASSERT_TRUE(dropped->wait());
  // The dropped Done is answered with this fixed error rather than left pending.
  EXPECT_EQ(dropped->text(), "command call_ai ended without an answer");
}

TEST_F(DispatcherTest, SecretsAreProtectedOffTheMainThread) {
  // The fake store wraps the text as protected(...), and unprotect refuses text not in that form.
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
  // Blocks protect until the gate opens and records the thread it ran on, so the test can show
  // that dispatch returned unanswered and that the work ran off this thread.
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
  // Routes secrets() to the gated store; the call is awaited below, so secret_app and secrets
  // outlive it.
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
  // The store ran on a thread other than the one that dispatched.
  EXPECT_NE(secrets.thread, std::this_thread::get_id());
}

// A registry refuses what would make a call ambiguous or a body unreachable.
TEST(Registry, RefusesNamesTakenTwiceAndBodiesOfAnotherShape) {
  using shell::Runs;
  // A default-constructed Windows value, passed as the window list of each add.
  const shell::Windows every;
  struct Case {
    const char* what;
    std::function<void(Registry&)> change;
  };
  // Each change must throw std::logic_error: a duplicate name, a Done-taking body on Runs::Main, a
  // returning body on Runs::Worker, replace on an unregistered name, or replace with a body whose
  // return type differs from the registered one.
  const Case cases[] = {
      {"a name taken twice",
       [&](Registry& r) { r.add("check_nav", every, Runs::Main, shell::no_args(), [](platform::App&) { return true; }); }},
      {"a body that answers later, run on the main thread",
       [&](Registry& r) {
         r.add("later", every, Runs::Main, shell::no_args(), [](platform::App&, Done) {});
       }},
      {"a body that returns its answer, run as a worker",
       [&](Registry& r) {
         r.add("now", every, Runs::Worker, shell::no_args(), [](platform::App&) { return true; });
       }},
      {"a body for a name not registered",
       [](Registry& r) { r.replace("check_navs", [](platform::App&) { return nlohmann::json(); }); }},
      {"a body of another type",
       [](Registry& r) { r.replace("hold_triggers", [](platform::App&, bool) { return true; }); }},
  };
  for (const Case& c : cases) {
    Registry r = shell::kelvo_commands();
    const auto names = r.names();
    EXPECT_THROW(c.change(r), std::logic_error) << c.what;
    // The names are unchanged after the throw, so a refused change registers nothing.
    EXPECT_EQ(r.names(), names) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::test
