// Requests that wait for their reply, and the counter that numbers them.
//
// Both live as long as the bridge state and outlive any number of worker
// starts, so request numbers keep rising across restarts. Each has its own
// lock; whoever also needs the bridge lock takes the bridge lock first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/json.h"

namespace shell::bridge::detail {

using morvane::Json;

namespace oneshot {

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  Json value;
};

struct Closed {};
struct TimedOut {};
using Outcome = std::variant<Json, Closed, TimedOut>;

//! The sending half: sends one value. Dropping it unsent closes the channel.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  //! Closes the channel this sender held, then takes over `other`'s.
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      Sender previous(std::move(*this));
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  //! Answers false, and sends nothing, when the receiving half is gone.
  bool send(Json value) &&;

 private:
  std::shared_ptr<Shared> shared_;
};

//! The receiving half: waits for the value.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver previous(std::move(*this));
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  //! The value, Closed when the sender was dropped unsent, or TimedOut.
  Outcome wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<Shared> shared_;
};

struct Channel {
  Sender sender;
  Receiver receiver;
};
Channel make_channel();

}  // namespace oneshot

//! The last request number handed out; 0 before the first.
struct RequestCounter {
  std::mutex mutex;
  uint64_t last = 0;

  //! Raises the counter and answers the new number as decimal text.
  std::string next_id();
};

//! Request id -> the sender its reply goes to, tagged with the worker start
//! the request was written to. Shared by the request client, the status
//! command and the standard-output readers.
class PendingRequests {
 public:
  enum class Delivery { Delivered, NoMatch, ReceiverGone };

  //! Registers `id` for the worker of start number `worker_start`. When that
  //! worker's output has already ended nothing is kept: the sender is
  //! dropped, so its receiver sees the channel closed.
  void add(std::string id, uint64_t worker_start, oneshot::Sender sender);

  //! Removes the entry of `id` and sends `value` on it.
  Delivery deliver(const std::string& id, Json value);

  //! The worker of `worker_start` answers no more: its entries leave the
  //! map, which closes every channel still waited on.
  void end_worker(uint64_t worker_start);

  size_t size();

 private:
  struct Entry {
    uint64_t worker_start;
    oneshot::Sender sender;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::set<uint64_t> ended_starts_;
};

}  // namespace shell::bridge::detail
