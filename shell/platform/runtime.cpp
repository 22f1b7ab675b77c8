#include "shell/platform/runtime.h"

namespace shell::platform {

TaskRunner::~TaskRunner() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

void TaskRunner::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Every idle thread takes one queued task; start a thread when the queue
  // holds more tasks than there are idle threads to take them.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
  } else {
    ++idle_;
    threads_.emplace_back([this] { work(); });
  }
}

void TaskRunner::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      --idle_;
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

}  // namespace shell::platform
