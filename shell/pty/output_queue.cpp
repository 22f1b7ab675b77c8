/*
 * Holds chunks in a mutex-guarded deque with one condition variable that every change notifies, so
 * a waiting push wakes on pop, finish or cancel, and a waiting pop wakes on push or finish.
 */
#include "shell/pty/output_queue.h"

namespace shell::pty {

bool OutputQueue::push(std::string chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    // An empty queue always takes the chunk, so one larger than the capacity never waits forever.
    return cancelled_ || finished_ || chunks_.empty() || bytes_ + chunk.size() <= capacity_;
  });
  if (cancelled_ || finished_) return false;
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

std::optional<std::string> OutputQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !chunks_.empty() || finished_; });
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= chunk.size();
  changed_.notify_all();
  return chunk;
}

void OutputQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void OutputQueue::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

}  // namespace shell::pty
