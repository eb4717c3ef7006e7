/*
 * Tests the program's start path and its command dispatcher with fakes. run_with builds the
 * application context through an injected callback, then hands handlers and settings to a
 * ShellBuilder in a fixed order and returns the shell's exit code, or 101 with one line on
 * standard error when a step fails. The dispatcher test sends each registered command through a
 * FakeCall to the real command bodies, with a secret in every argument that can hold one; the AI
 * commands reach a loopback server standing in for a provider, and the log file must end up
 * without the secret.
 */
#include "app/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/commands.h"
#include "config/app_context.h"
#include "fakes.h"
#include "log_capture.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;

// What the context callback saw: how often it ran, whether it ran on a thread other than the
// test's, and that thread's stack size in bytes.
struct Built {
  int calls = 0;
  bool other_thread = false;
  std::size_t stack = 0;
};

// The callback compares its thread with the caller's and reads its stack size with
// pthread_getattr_np, a GNU extension, before `fill` writes the result; the last member answers a
// fixed folder path that does not exist.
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

// A context with only the package name set, which is what the run test checks for.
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
  // The steps come in this order, and the clipboard state is set between clipboard() and
  // command_handler().
  EXPECT_THAT(builder.log,
              ElementsAre("single_instance com.kelvo.app handler", "clipboard",
                          "command_handler stored", "global_hotkeys",
                          "launch_at_login --autostarted", "setup", "run"));
  EXPECT_TRUE(got_context);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.other_thread);
  // The context is built on a separate thread with an 8 MiB stack, 8,388,608 bytes.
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
  // A context failure stops before the shell runs, while a failing run is reported after it ran;
  // both print the error after a fixed prefix and give 101.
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
  // Any other exit code from the shell is returned unchanged.
  EXPECT_EQ(shell::run_with(builder, inputs(seen, good_context)), 3);
}

// A provider on loopback that answers every request with `content`.
class OneAnswerServer {
 public:
  // Binds port 0 on loopback so the system picks a free port, which getsockname reads back; the
  // serving thread starts only once the socket listens.
  explicit OneAnswerServer(std::string content) : content_(std::move(content)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes the blocked accept, which then fails and ends the loop, so join does not hang.
  ~OneAnswerServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Serves one connection at a time and closes it after a single reply.
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Headers, then as many body bytes as they announce.
      while (true) {
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // Parses the length after the 16 characters of "Content-Length: "; without that header
          // the body counts as empty.
          std::size_t body = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          if (in.size() >= end + 4 + body) break;
        }
        ssize_t n = recv(c, buf, sizeof buf, 0);
        // A closed or failing connection still gets the answer to whatever was read.
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
      }
      // The body has the chat completions shape, with content_ as the message of the first choice.
      const std::string json = nlohmann::json{{"choices", {{{"message", {{"content", content_}}}}}}}.dump();
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
      // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test process.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  std::string content_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every command through the program's own dispatcher and command bodies,
// a secret in each argument that may carry one and in each reply.
TEST(DispatchCommand, NeverLogsArgumentsOrReplies) {
  const std::string secret = "sk-SECRET-1234";
  OneAnswerServer provider("the answer " + secret);
  LogCapture logs;
  ASSERT_TRUE(logs.start());
  FakeApp app;
  app.add_window("overlay");
  app.add_window("main");
  app.clip.text = "selected " + secret;
  app.desk.keyboard_fails = true;  // the capture ends at its start, as without a display

  // The secret is the password in the URL's user-info part, so the log may name the host but must
  // leave that part out.
  const std::string url = "http://user:" + secret + "@127.0.0.1:" + std::to_string(provider.port()) +
                          "/v1/chat/completions";
  const nlohmann::json common = {{"provider", "Ollama"}, {"api_url", url}, {"api_key", secret},
                                 {"model", "m"}, {"system_prompt", "p " + secret}};
  nlohmann::json ai = common, refine = common;
  ai["user_text"] = "t " + secret;
  refine["current_result"] = "r " + secret;
  refine["feedback"] = "f " + secret;
  const nlohmann::json text = {{"text", secret}};
  const nlohmann::json extra = {{"api_key", secret}};
  // `ok` is the expected answer: incomplete arguments or ones of the wrong type, such as a numeric
  // hotkey, must be rejected, and those paths must not log the secret either.
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
  } cases[] = {
      {"call_ai", {{"request", ai}}, true},
      {"call_ai_refine", {{"request", refine}}, true},
      {"call_ai", {{"request", {{"api_key", secret}}}}, false},
      {"protect_secret", text, true},
      {"unprotect_secret", {{"text", "protected(" + secret + ")"}}, true},
      {"unprotect_secret", text, false},
      {"capture_selection", extra, false},
      {"restore_clipboard", extra, true},
      {"copy_to_clipboard", text, true},
      {"paste_in_source", extra, false},
      {"show_overlay", {{"promptCount", secret}}, false},
      {"hide_overlay", extra, true},
      {"check_nav", extra, true},
      {"check_shortcut", extra, true},
      {"check_storage", extra, true},
      {"register_hotkey", {{"hotkey", 5}, {"api_key", secret}}, false},
      {"register_mouse_hotkey", {{"hotkey", ""}, {"api_key", secret}}, true},
      {"hold_triggers", {{"hold", secret}}, false},
  };
  // A command added without a case here would escape the check.
  std::set<std::string> covered;
  for (const Case& c : cases) covered.insert(c.command);
  // Every name in the command registry needs at least one case.
  for (const std::string& name : shell::kelvo_commands().names())
    EXPECT_EQ(covered.count(name), 1u) << name << " is never called here";
  for (const Case& c : cases) {
    auto call = std::make_shared<FakeCall>(c.command, c.args.dump());
    ASSERT_TRUE(shell::dispatch_command(app, call)) << c.command;
    // Commands may answer from another thread, so each call is awaited before the next one starts.
    ASSERT_TRUE(call->wait()) << c.command;
    EXPECT_EQ(call->ok(), c.ok) << c.command << ": " << call->text();
  }
  // The bodies did run: the answers came back and the provider line was written.
  const std::string log = read_file(logs.dir.path() / "logs" / "Kelvo.log");
  EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
  // No part of the secret may appear, whether it came from arguments, provider replies, the
  // clipboard or the URL.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvo::test
