/*
 * Numbers requests and keeps each waiting one by id, tagged with the worker start it was sent to.
 * A reply removes its entry and fills its slot, and the end of a worker closes all of that
 * worker's entries. Slots are only called after the map's lock is released.
 */
#include "shell/bridge/detail/pending_requests.h"

#include <algorithm>
#include <vector>

namespace shell::bridge::detail {

std::string RequestCounter::next_id() {
  std::lock_guard lock(mutex);
  return std::to_string(++last);
}

void PendingRequests::add(std::string id, uint64_t worker_start, std::shared_ptr<ReplySlot> slot) {
  std::optional<std::string> stop;
  {
    std::lock_guard lock(mutex_);
    // When the worker has already ended, nothing is registered and the slot is closed at once with
    // that worker's recorded stop.
    auto ended = ended_starts_.find(worker_start);
    if (ended == ended_starts_.end()) {
      entries_.insert_or_assign(std::move(id), Entry{worker_start, std::move(slot)});
      return;
    }
    stop = ended->second;
  }
  slot->close(stop);
}

PendingRequests::Delivery PendingRequests::deliver(const std::string& id, Json value) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Delivery::NoMatch;
    slot = std::move(it->second.slot);
    // The highest start that ever answered; answered() compares against it.
    last_answering_start_ = std::max(last_answering_start_, it->second.worker_start);
    entries_.erase(it);
  }
  return slot->take(std::move(value)) ? Delivery::Delivered : Delivery::ReceiverGone;
}

void PendingRequests::end_worker(uint64_t worker_start, std::optional<std::string> stop) {
  std::vector<std::shared_ptr<ReplySlot>> ended;
  {
    std::lock_guard lock(mutex_);
    // A call without a stop keeps whatever stop an earlier call recorded, and the slots closed
    // here get that recorded stop.
    auto& told = ended_starts_[worker_start];
    if (stop) told = stop;
    stop = told;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.worker_start == worker_start) {
        ended.push_back(std::move(it->second.slot));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) slot->close(stop);
}

bool PendingRequests::answered(uint64_t worker_start) {
  std::lock_guard lock(mutex_);
  return last_answering_start_ == worker_start;
}

size_t PendingRequests::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace shell::bridge::detail
