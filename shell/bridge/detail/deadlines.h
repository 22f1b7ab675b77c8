// Time limits of the requests waiting for the worker: one thread sleeps until
// the earliest one and runs what is due, so a waiting request costs an entry
// here, not a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace shell::bridge::detail {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  Deadlines() : core_(std::make_shared<Core>()) {}
  //! Ends the thread; what was not due is dropped without running.
  ~Deadlines() {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->changed.notify_all();
    if (!thread_.joinable()) return;
    // Should the last owner let go inside an action, the thread ends by
    // itself: it holds what it uses.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  //! Runs `action` at `when` on the deadline thread, unless cancelled first.
  //! The thread starts with the first deadline.
  Id at(Clock::time_point when, std::function<void()> action) {
    std::lock_guard lock(core_->mutex);
    const Id id = ++core_->last_id;
    auto position = core_->due.emplace(std::make_pair(when, id), std::move(action)).first;
    core_->index.emplace(id, position);
    if (!thread_.joinable()) thread_ = std::thread([core = core_] { core->run(); });
    // The thread is woken only when this comes before the time it sleeps
    // until: requests that follow one another, each with the same limit,
    // leave it asleep.
    if (when < core_->sleeping_until) {
      core_->sleeping_until = when;
      core_->changed.notify_all();
    }
    return id;
  }

  //! Cancels deadline `id` unless it is running or done; safe to call after
  //! the Deadlines are gone.
  std::function<void()> canceller(Id id) {
    return [weak = std::weak_ptr<Core>(core_), id] {
      if (auto core = weak.lock()) core->cancel(id);
    };
  }

  //! Deadlines not yet due.
  size_t size() {
    std::lock_guard lock(core_->mutex);
    return core_->due.size();
  }

 private:
  using Due = std::map<std::pair<Clock::time_point, Id>, std::function<void()>>;

  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    Due due;
    std::unordered_map<Id, Due::iterator> index;
    Id last_id = 0;
    bool stopping = false;
    //! When the thread wakes next by itself; max while it waits to be told.
    Clock::time_point sleeping_until = Clock::time_point::max();

    void cancel(Id id) {
      std::function<void()> dropped;  // released after the lock
      std::lock_guard lock(mutex);
      auto found = index.find(id);
      if (found == index.end()) return;
      dropped = std::move(found->second->second);
      due.erase(found->second);
      index.erase(found);
    }

    void run() {
      std::unique_lock lock(mutex);
      while (!stopping) {
        const auto now = Clock::now();
        auto first = due.begin();
        if (first == due.end() || now < first->first.first) {
          // Sleeps until the earliest deadline, or on to the time it slept
          // until before when that one was cancelled: waking then to find
          // nothing due costs less than a wake for every added deadline.
          const auto earliest = first == due.end() ? Clock::time_point::max() : first->first.first;
          sleeping_until = sleeping_until <= now ? earliest : std::min(sleeping_until, earliest);
          if (sleeping_until == Clock::time_point::max()) {
            changed.wait(lock);
          } else {
            changed.wait_until(lock, sleeping_until);
          }
          continue;
        }
        auto action = std::move(first->second);
        index.erase(first->first.second);
        due.erase(first);
        lock.unlock();
        action();
        action = nullptr;
        lock.lock();
      }
      // What was not due goes, outside the lock: it may hold what cancels here.
      Due left;
      left.swap(due);
      index.clear();
      lock.unlock();
    }
  };

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace shell::bridge::detail
