/*
 * Registers the shell's services in a fixed order and runs a function on a thread with a chosen
 * stack size. register_services also publishes the stored clipboard record process-wide.
 * run_on_thread_with_stack starts a named pthread through thread_main, which records any exception
 * in the shared ThreadStart; the caller then joins the thread and rethrows that exception.
 */
#include "shell/startup.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace kelvo::shell {

void register_services(platform::ShellBuilder& builder, StoredClipboard& stored, ShellParts parts) {
  // The guard first: a second start must end before any other service acts.
  builder.single_instance(kAppId, std::move(parts.on_second_instance));
  builder.clipboard();
  register_stored_clipboard(&stored);
  builder.command_handler(std::move(parts.dispatch));
  builder.global_hotkeys(std::move(parts.on_hotkey));
  builder.launch_at_login({kAutostartArg});
  builder.setup(std::move(parts.setup));
  builder.working_window([] { return SOURCE_WINDOW.load(); });
}

namespace {

struct ThreadStart {
  const char* name;
  std::function<void()> fn;
  std::exception_ptr thrown;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  char name[16] = {};  // the kernel keeps 15 characters
  std::strncpy(name, start->name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
  try {
    start->fn();
  } catch (...) {
    start->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(const char* name, std::size_t stack_bytes, std::function<void()> fn) {
  // start lives on this stack and stays valid for the thread, because the thread is joined before
  // returning.
  ThreadStart start{name, std::move(fn), nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Status::fail(kThreadStartError);
  pthread_t thread;
  // A stack size the system refuses fails the start rather than running on the default stack.
  const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                    pthread_create(&thread, &attr, thread_main, &start) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return Status::fail(kThreadStartError);
  pthread_join(thread, nullptr);
  if (start.thrown) std::rethrow_exception(start.thrown);
  return Status::ok();
}

}  // namespace kelvo::shell
