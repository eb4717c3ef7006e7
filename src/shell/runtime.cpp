#include "shell/runtime.h"

namespace kelvo::shell {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking)
    : max_blocking_(max_blocking == 0 ? 1 : max_blocking) {
  if (workers == 0) workers = 1;
  try {
    for (std::size_t i = 0; i < workers; ++i)
      workers_.threads.emplace_back([this] { serve(workers_); });
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_.threads) t.join();
    throw;
  }
}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_.threads) t.join();
  // Worker tasks may have queued blocking routines until the last one ended.
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(mu_);
    blocking.swap(blocking_.threads);
  }
  cv_.notify_all();
  for (auto& t : blocking) t.join();
}

void TaskRuntime::serve(Pool& pool) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++pool.idle;
    cv_.wait(lock, [&] { return stopping_ || !pool.queue.empty(); });
    --pool.idle;
    if (pool.queue.empty()) return;  // stopping, nothing left
    auto task = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    task();  // the tasks answer their own calls and catch their own errors
    task = nullptr;
    lock.lock();
  }
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    workers_.queue.push_back(std::move(task));
  }
  cv_.notify_all();
}

void TaskRuntime::spawn_blocking(std::function<void()> routine) {
  std::unique_lock lock(mu_);
  blocking_.queue.push_back(std::move(routine));
  if (blocking_.idle < blocking_.queue.size() && blocking_.threads.size() < max_blocking_) {
    try {
      blocking_.threads.emplace_back([this] { serve(blocking_); });
    } catch (...) {
      // Without a thread of its own the routine would wait for a free one,
      // or for ever when there is none.
      if (blocking_.threads.empty()) {
        blocking_.queue.pop_back();
        throw;
      }
    }
  }
  lock.unlock();
  cv_.notify_all();
}

TaskRuntime& runtime() {
  static TaskRuntime* rt = new TaskRuntime(4, 32);
  return *rt;
}

}  // namespace kelvo::shell
