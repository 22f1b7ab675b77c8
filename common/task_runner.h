// A cached pool of threads for tasks: the shell's asynchronous runtime, and
// the worker's request threads.
//
// A task that may block for a long time (an SQL statement, an HTTP call) gets
// a thread of its own when none is idle, so one slow command never delays
// another. A pool may also be capped, for tasks that never block (the start
// of a request to the worker, the answer to one): those share a few threads
// however many run. A thread that finds no work for a while ends, so the pool
// shrinks back after a burst; a pool may keep a few threads however long
// they are idle, so that work after a pause finds a thread ready.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace morvane {

struct TaskRunnerOptions {
  //! At most this many threads; further tasks wait in the queue.
  size_t max_threads = std::numeric_limits<size_t>::max();
  //! A thread without work for this long ends...
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  //! ...unless no more than this many threads are alive.
  size_t kept_threads = 0;
};

class TaskRunner {
 public:
  explicit TaskRunner(TaskRunnerOptions options = {});
  //! Waits for every queued and running task, then joins the threads.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  //! Runs `task` on a pool thread; a new thread is started when none is idle
  //! and the cap allows one. The task must not throw (the caller wraps it).
  //! Throws std::system_error, without taking the task, when the thread it
  //! needs cannot be started.
  void post(std::function<void()> task);

  //! Waits until no task is queued or running. Tasks may still be posted.
  void drain();

  //! Threads alive now, idle ones included.
  size_t thread_count();

 private:
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self);
  //! Joins threads that have retired; called without the lock.
  static void join_all(Threads& threads);

  const TaskRunnerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  Threads threads_;
  Threads retired_;     // ended by themselves, not joined yet
  size_t idle_ = 0;     // threads not running a task (waiting or about to wait)
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace morvane
