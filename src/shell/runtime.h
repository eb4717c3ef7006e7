#pragma once
// The task runtime of the asynchronous commands: a fixed pool of workers for
// tasks, and a pool for blocking routines that grows on demand up to a limit,
// so that a blocked routine never holds a worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::shell {

class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t max_blocking);
  // Lets every queued task run to its end, then joins the threads.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Throws std::system_error when a thread cannot be started.
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> routine);

 private:
  struct Pool {
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
  };
  void serve(Pool& pool);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Pool workers_;
  Pool blocking_;
  std::size_t max_blocking_;
};

// The process-wide runtime, created on first use and never destroyed (quit
// must not wait for a request still running).
TaskRuntime& runtime();

}  // namespace kelvo::shell
