// The shell's asynchronous runtime: tasks that may block for a long time (a
// worker reply may take an hour) each get a thread of their own from a cached
// pool, so one slow command never delays another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell::platform {

class TaskRunner {
 public:
  TaskRunner() = default;
  //! Waits for every queued and running task, then joins the threads.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  //! Runs `task` on a pool thread; a new thread is started when none is idle.
  //! The task must not throw (the caller wraps it).
  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;     // threads not running a task (waiting or about to wait)
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace shell::platform
