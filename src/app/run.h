#pragma once
// The program: the run step that wires Kelvo's handlers into the shell, and
// the command handler with the real commands.
#include <functional>
#include <memory>
#include <string>

#include "config/assets.h"
#include "platform/platform.h"
#include "shell/dispatcher.h"

namespace kelvo::config {
struct AppContextResult;
}

namespace kelvo::shell {

// The shell's command handler: the process-wide dispatcher of Kelvo's own
// commands on the process-wide runtime.
bool dispatch_command(platform::App& app, std::shared_ptr<platform::Call> call);

// What the run step takes from outside the builder.
struct RunInputs {
  // The page files, moved into the start-up thread.
  config::EmbeddedAssets assets;
  // Builds the application record from them; runs on the start-up thread.
  std::function<void(config::EmbeddedAssets assets, config::AppContextResult& out)> build_context;
  // The folder of the log file.
  std::function<std::string()> log_directory;
};

// The run step on a given builder: registers the services, builds the
// application record on the start-up thread and runs the shell. Failures are
// one line on standard error and exit code 101.
int run_with(platform::ShellBuilder& builder, RunInputs inputs);

// Builds the shell, runs the event loop and gives the exit code: 0 for
// "Exit" and for a second start, 101 when starting or running fails.
int run(int argc, char** argv);

// The process entry: runs and nothing else.
int program_entry(int argc, char** argv);

}  // namespace kelvo::shell
