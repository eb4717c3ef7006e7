// A small program on the GTK backend alone, for the backend's own tests:
// the real application record, a handful of commands, a tray with "Exit".
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "platform/platform.h"

using namespace kelvo;

int main(int argc, char** argv) {
  auto built = config::build_app_context(config::EMBEDDED_ASSETS);
  if (!built) {
    std::fprintf(stderr, "no context: %s\n", built.error.c_str());
    return 101;
  }
  static std::mutex held_mu;
  static std::vector<std::shared_ptr<platform::Call>> held;  // calls never answered
  auto shell = platform::make_shell_builder(argc, argv);
  shell->single_instance("com.kelvo.app", [](platform::App&, std::vector<std::string> args,
                                             std::string cwd) {
    std::printf("second instance: %zu args, cwd %s\n", args.size(), cwd.c_str());
    std::fflush(stdout);
  });
  shell->clipboard();
  shell->command_handler([](platform::App& app, std::shared_ptr<platform::Call> call) {
    const std::string& cmd = call->command();
    if (cmd == "check_shortcut") call->resolve("false");
    else if (cmd == "echo") call->resolve(call->args_json());
    else if (cmd == "whoami") call->resolve("\"" + call->window_label() + "\"");
    else if (cmd == "fail") call->reject("it failed");
    else if (cmd == "hang") {
      std::lock_guard lock(held_mu);
      held.push_back(call);
    } else if (cmd == "emit_native") {
      // From another thread, as the triggers do.
      std::thread([&app, call] {
        Status s = app.emit("native-event", call->args_json());
        s ? call->resolve("null") : call->reject(s.error());
      }).detach();
    } else if (cmd == "worker_window") {
      // A window operation from another thread, answered from there.
      std::thread([&app, call] {
        auto w = app.window("overlay");
        if (!w) return call->reject("no overlay");
        const std::string& args = call->args_json();
        Status s = args.find("\"show\"") != std::string::npos   ? w->show()
                   : args.find("\"hide\"") != std::string::npos ? w->hide()
                                                                 : w->set_size(333, 222);
        s ? call->resolve("true") : call->reject(s.error());
      }).detach();
    } else if (cmd == "quit") {
      call->resolve("null");
      app.exit(7);
    } else if (cmd == "drop") {
      // Taken, then let go without an answer.
    } else if (cmd == "bad_reply") {
      call->resolve("{not json");
    } else if (cmd == "protect") {
      auto r = app.secrets().protect("s3cret");
      r ? call->resolve("\"" + *r + "\"") : call->reject(r.error());
    } else {
      return false;
    }
    return true;
  });
  shell->launch_at_login({"--autostarted"});
  shell->setup([](platform::App& app) -> Status {
    auto main = app.window("main");
    if (main) main->on_close_requested([main] {
      main->hide();
      return true;
    });
    std::printf("windows: main=%d overlay=%d\n", !!main, !!app.window("overlay"));
    std::fflush(stdout);
    platform::RgbaImage icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 255)};
    return app.build_tray(icon, {{"show", "Show"}, {"quit", "Exit"}}, "Kelvo",
                          [&app](const std::string& id) {
                            std::printf("menu: %s\n", id.c_str());
                            std::fflush(stdout);
                            if (id == "quit") app.exit(0);
                            if (id == "show") app.window("main")->show();
                          });
  });
  auto code = shell->run(std::make_unique<config::AppContext>(std::move(*built.context)));
  if (!code) {
    std::fprintf(stderr, "run failed: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}
