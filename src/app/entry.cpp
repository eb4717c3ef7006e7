// The process entry and the run step on the platform's own shell.
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "app/run.h"
#include "shell/startup.h"

namespace kelvo::shell {

int run(int argc, char** argv) {
  auto builder = platform::make_shell_builder(argc, argv);
  return run_with(*builder, {
      config::EMBEDDED_ASSETS,
      config::app_context_thread_body,
      [] { return platform::log_directory(kAppId); },
  });
}

int program_entry(int argc, char** argv) { return run(argc, argv); }

}  // namespace kelvo::shell
