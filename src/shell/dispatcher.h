#pragma once
// The one handler of the pages' own commands: finds the name in the registry,
// holds the window rule, and runs the command on the thread it names, so the
// call is answered once.
#include <memory>

#include "platform/platform.h"
#include "shell/commands.h"

namespace kelvo::shell {

class TaskRuntime;

class Dispatcher {
 public:
  Dispatcher(Registry commands, TaskRuntime& runtime);
  // Called on the main thread. False for a name that is not one of Kelvo's
  // commands (compared exactly); such a call is left unanswered.
  bool operator()(platform::App& app, std::shared_ptr<platform::Call> call) const;

 private:
  Registry commands_;
  TaskRuntime& runtime_;
};

}  // namespace kelvo::shell
