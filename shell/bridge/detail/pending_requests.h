// Requests that wait for their reply, and the counter that numbers them.
//
// Both live as long as the bridge state and outlive any number of worker
// starts, so request numbers keep rising across restarts. Each has its own
// lock; whoever also needs the bridge lock takes the bridge lock first.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.h"

namespace shell::bridge::detail {

using morvane::Json;

//! Where the reply to one request goes. Called from the standard-output
//! reader (or from whoever ends a worker), with no lock of the map held.
class ReplySlot {
 public:
  virtual ~ReplySlot() = default;
  //! Hands over the reply; false when the request no longer waits for it
  //! (it timed out, or its line could not be written).
  virtual bool take(Json value) = 0;
  //! No reply will come: the worker's output ended (`stop` absent) or the
  //! worker itself did, `stop` telling how.
  virtual void close(const std::optional<std::string>& stop) = 0;
};

//! The last request number handed out; 0 before the first.
struct RequestCounter {
  std::mutex mutex;
  uint64_t last = 0;

  //! Raises the counter and answers the new number as decimal text.
  std::string next_id();
};

//! Request id -> the slot its reply goes to, tagged with the worker start
//! the request was written to. Shared by the request client, the status
//! command and the standard-output readers.
class PendingRequests {
 public:
  enum class Delivery { Delivered, NoMatch, ReceiverGone };

  //! Registers `id` for the worker of start number `worker_start`. When that
  //! worker has already ended nothing is kept: the slot is closed, with the
  //! worker's stop when one was told.
  void add(std::string id, uint64_t worker_start, std::shared_ptr<ReplySlot> slot);

  //! Removes the entry of `id` and hands `value` to its slot.
  Delivery deliver(const std::string& id, Json value);

  //! The worker of `worker_start` answers no more: its entries leave the
  //! map and their slots are closed. `stop`, when given, tells how the worker
  //! ended; it also reaches the slots of requests registered later for it,
  //! and a second call with a stop closes what the first left (none).
  void end_worker(uint64_t worker_start, std::optional<std::string> stop = std::nullopt);

  //! Whether the worker of `worker_start` delivered any reply.
  bool answered(uint64_t worker_start);

  size_t size();

 private:
  struct Entry {
    uint64_t worker_start;
    std::shared_ptr<ReplySlot> slot;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  //! Ended workers, with their stop when one was told.
  std::map<uint64_t, std::optional<std::string>> ended_starts_;
  //! The last worker that delivered a reply (0: none yet).
  uint64_t last_answering_start_ = 0;
};

}  // namespace shell::bridge::detail
