#include "shell/dispatcher.h"

#include <algorithm>
#include <exception>

#include "shell/runtime.h"

namespace kelvo::shell {

using platform::App;
using platform::Call;

namespace {

using Prepare = std::function<std::function<void()>(App&, const Answer&)>;

// Hands the task to the runtime; a task that cannot be started is answered
// with the reason.
void spawn_or_reject(TaskRuntime& rt, const Answer& answer, std::function<void()> task,
                     bool blocking) {
  try {
    if (blocking) rt.spawn_blocking(std::move(task));
    else rt.spawn(std::move(task));
  } catch (const std::exception& e) {
    answer.error("command " + answer.command() + " could not be started: " + e.what());
  }
}

// Reads the arguments and runs the body where it is, both guarded.
void prepare_and_run(const Prepare& prepare, App& app, const Answer& answer) {
  answer.guard([&] {
    if (auto run = prepare(app, answer)) run();
  });
}

}  // namespace

Dispatcher::Dispatcher(Registry commands, TaskRuntime& runtime)
    : commands_(std::move(commands)), runtime_(runtime) {}

bool Dispatcher::operator()(App& app, std::shared_ptr<Call> call) const {
  const Registry::Command* command = commands_.find(call->command());
  if (!command) return false;
  Answer answer(std::move(call));
  const Windows& windows = command->windows;
  if (!windows.empty() &&
      std::find(windows.begin(), windows.end(), answer.call().window_label()) == windows.end()) {
    answer.error("Command " + answer.command() + " not allowed");
    return true;
  }
  // The tasks keep their own copy: they may outlive the dispatcher.
  Prepare prepare = command->prepare;
  App* a = &app;
  switch (command->runs) {
    case Runs::Main: prepare_and_run(prepare, app, answer); break;
    case Runs::Worker:
      spawn_or_reject(
          runtime_, answer, [prepare, a, answer] { prepare_and_run(prepare, *a, answer); }, false);
      break;
    case Runs::Blocking: {
      TaskRuntime* pool = &runtime_;
      spawn_or_reject(
          runtime_, answer,
          [prepare, a, answer, pool] {
            answer.guard([&] {
              auto run = prepare(*a, answer);
              if (!run) return;
              spawn_or_reject(
                  *pool, answer, [answer, run = std::move(run)] { answer.guard(run); }, true);
            });
          },
          false);
      break;
    }
  }
  return true;
}

}  // namespace kelvo::shell
