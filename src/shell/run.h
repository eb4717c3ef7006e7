#pragma once
// The program: the run step that wires Kelvo's handlers into the shell, and
// the command handler with the real command bodies.
#include <memory>

#include "platform/platform.h"
#include "shell/dispatcher.h"

namespace kelvo::shell {

// The bodies of capture and the provider client behind the command names.
CommandBodies default_command_bodies();

// The shell's command handler: the process-wide dispatcher on the
// process-wide runtime.
bool dispatch_command(platform::App& app, std::shared_ptr<platform::Call> call);

// Builds the shell, runs the event loop and gives the exit code: 0 for
// "Exit" and for a second start, 101 when starting or running fails.
int run(int argc, char** argv);

// The process entry: runs and nothing else.
int program_entry(int argc, char** argv);

}  // namespace kelvo::shell
