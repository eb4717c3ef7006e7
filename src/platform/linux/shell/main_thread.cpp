// Carrying work to the GTK main thread, and waiting for it where asked.
#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/linux/shell/shell_internal.h"

namespace kelvo::platform::linux_backend {
namespace {
std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_loop_ended{false};

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }
void mark_loop_ended() { g_loop_ended = true; }
bool loop_ended() { return g_loop_ended.load(); }

void post_to_main(std::function<void()> fn) {
  // Always queued: invoking would run fn at once on whichever thread can take
  // the context, e.g. the main thread before the loop runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                  free_queued);
}

Status call_on_main(const std::function<Status()>& fn, std::chrono::milliseconds timeout) {
  if (on_main_thread()) return fn();
  if (loop_ended()) return Status::fail("the application has ended");
  // The promise is shared so that a late run after a timeout stays harmless.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  post_to_main([done, fn] { done->set_value(fn()); });
  if (result.wait_for(timeout) != std::future_status::ready)
    return Status::fail("the main thread did not answer in time");
  return result.get();
}

}  // namespace kelvo::platform::linux_backend
