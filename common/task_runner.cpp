#include "common/task_runner.h"

namespace morvane {

TaskRunner::TaskRunner(TaskRunnerOptions options) : options_(options) {}

TaskRunner::~TaskRunner() {
  Threads threads;
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
    threads.swap(threads_);
    threads.splice(threads.end(), retired_);
  }
  wake_.notify_all();
  join_all(threads);
}

void TaskRunner::post(std::function<void()> task) {
  Threads retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
    queue_.push_back(std::move(task));
    // Every idle thread takes one queued task; start a thread when the queue
    // holds more tasks than there are idle threads to take them.
    if (idle_ >= queue_.size() || threads_.size() >= options_.max_threads) {
      wake_.notify_one();
    } else {
      ++idle_;
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread([this, self] { work(self); });
      } catch (...) {
        // No thread to be had: the task is not taken, and the caller hears so.
        --idle_;
        threads_.erase(self);
        queue_.pop_back();
        throw;
      }
    }
  }
  join_all(retired);
}

void TaskRunner::drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

size_t TaskRunner::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskRunner::join_all(Threads& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void TaskRunner::work(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool woken =
        wake_.wait_for(lock, options_.idle_timeout, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (!woken && !stopping_ && threads_.size() <= options_.kept_threads) continue;
      --idle_;
      // Retired by idleness: hand the handle over to be joined by the next
      // post or by the destructor. When stopping, the destructor holds it.
      if (!woken && !stopping_) retired_.splice(retired_.end(), threads_, self);
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++running_;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    ++idle_;
    if (queue_.empty() && running_ == 0) drained_.notify_all();
  }
}

}  // namespace morvane
