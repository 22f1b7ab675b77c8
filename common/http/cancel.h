// A flag that stops a call: checked by the transfer's callbacks, and waking a
// call that waits before a retry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvane::http {

//! Set once from any thread; every call holding it stops at its next check
//! (the transfer checks at least once a second, a retry wait at once).
class CancelToken {
 public:
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  bool cancelled() const { return cancelled_.load(); }

  //! Waits for `duration` or until cancelled; answers whether it was cancelled.
  bool wait_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return cancelled_.load(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace morvane::http
