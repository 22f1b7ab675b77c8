#include "shell/bridge/detail/pending_requests.h"

#include <vector>

namespace shell::bridge::detail {

std::string RequestCounter::next_id() {
  std::lock_guard lock(mutex);
  return std::to_string(++last);
}

void PendingRequests::add(std::string id, uint64_t worker_start, std::shared_ptr<ReplySlot> slot) {
  {
    std::lock_guard lock(mutex_);
    if (ended_starts_.count(worker_start) == 0) {
      entries_.insert_or_assign(std::move(id), Entry{worker_start, std::move(slot)});
      return;
    }
  }
  slot->close();
}

PendingRequests::Delivery PendingRequests::deliver(const std::string& id, Json value) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Delivery::NoMatch;
    slot = std::move(it->second.slot);
    entries_.erase(it);
  }
  return slot->take(std::move(value)) ? Delivery::Delivered : Delivery::ReceiverGone;
}

void PendingRequests::end_worker(uint64_t worker_start) {
  std::vector<std::shared_ptr<ReplySlot>> ended;
  {
    std::lock_guard lock(mutex_);
    ended_starts_.insert(worker_start);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.worker_start == worker_start) {
        ended.push_back(std::move(it->second.slot));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) slot->close();
}

size_t PendingRequests::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace shell::bridge::detail
