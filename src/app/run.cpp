/*
 * Wires Kelvo's handlers into the platform shell and runs it. run_with registers the services
 * first, with a setup callback that captures shared ContextFacts. It then builds the application
 * record on a start-up thread with its own stack and copies the icon flag and product name from
 * that record into the facts. Only after that does it call builder.run, so the facts are filled
 * before the shell can use them. After the loop, end_of_program gets the App the setup callback
 * saw, and each failure becomes one stderr line and kExitFailure.
 */
#include "app/run.h"

#include <cstdio>
#include <string>

#include "app/commands.h"
#include "capture/capture.h"
#include "config/app_context.h"
#include "shell/handlers.h"
#include "base/log.h"
#include "shell/runtime.h"
#include "shell/setup.h"
#include "shell/startup.h"
#include "state/state.h"
#include "shell/tray_icon.h"

namespace kelvo::shell {

namespace {

// Flushed at once so the line is out before the process exits.
void fail_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// What setup needs of the application record, known once it is built.
struct ContextFacts {
  bool has_default_icon = false;
  std::string product_name = "Kelvo";
};

}  // namespace

bool dispatch_command(platform::App& app, std::shared_ptr<platform::Call> call) {
  // Never destroyed, like the runtime it runs on.
  static const Dispatcher* dispatcher = new Dispatcher(kelvo_commands(), runtime());
  return (*dispatcher)(app, std::move(call));
}

int run_with(platform::ShellBuilder& builder, RunInputs inputs) {
  // Allocated once and never freed, so the services registered with it can still reach it after
  // run_with returns.
  static StoredClipboard* stored = new StoredClipboard;
  // The shell's handle, kept alive past its loop, for the clipboard's last words.
  static platform::App* running = nullptr;
  // Shared with the setup callback, so the values written after the record is built reach it.
  auto facts = std::make_shared<ContextFacts>();
  auto log_directory = std::move(inputs.log_directory);

  register_services(
      builder, *stored,
      {on_second_instance, dispatch_command, capture::on_global_shortcut,
       [facts, log_directory](platform::App& app) {
         // Kept so that end_of_program can be given the App after builder.run returns; it stays
         // null when setup never ran, and that step is then skipped.
         running = &app;
         SetupConfig config;
         // The log starts only when setup calls start_log, and the product name is read then. The
         // file is "Kelvo.log" unless the package names another product.
         config.start_log = [facts, log_directory] {
           return kelvo::log::start(log_directory(), facts->product_name + ".log");
         };
         config.start_mouse_trigger = capture::start_mouse_trigger;
         config.end_trigger_hold = capture::end_trigger_hold;
         config.has_default_icon = facts->has_default_icon;
         config.tray_icon_png = TRAY_ICON_PNG;
         return setup_app(app, config);
       }});

  config::AppContextResult built;
  Status started = run_on_thread_with_stack(kStartupThreadName, kStartupStackBytes,
                                            [&] { inputs.build_context(std::move(inputs.assets), built); });
  // started says only whether the thread ran; whether the record was built is checked separately
  // through built.
  if (!started) {
    fail_line(started.error());
    return kExitFailure;
  }
  if (!built) {
    fail_line("the generated application context failed during its creation: " + built.error);
    return kExitFailure;
  }
  facts->has_default_icon = built.context->default_window_icon.has_value();
  // An empty package name keeps the default product name.
  if (!built.context->package.name.empty()) facts->product_name = built.context->package.name;

  Result<int> ran = builder.run(std::make_unique<config::AppContext>(std::move(*built.context)));
  // Runs whether or not the loop failed, so clipboard text set aside by a capture is written back
  // in either case.
  if (running) capture::end_of_program(*running);
  if (!ran) {
    fail_line("error while running the application: " + ran.error());
    return kExitFailure;
  }
  // On success the exit code is the shell's own.
  return *ran;
}


}  // namespace kelvo::shell
