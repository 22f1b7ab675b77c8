#include "shell/bridge/detail/pending_requests.h"

namespace shell::bridge::detail {

namespace oneshot {

Sender::~Sender() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
  }
  shared_->changed.notify_all();
}

bool Sender::send(Json value) && {
  auto shared = std::move(shared_);
  {
    std::lock_guard lock(shared->mutex);
    shared->sender_gone = true;
    if (shared->receiver_gone) return false;
    shared->value = std::move(value);
    shared->sent = true;
  }
  shared->changed.notify_all();
  return true;
}

Receiver::~Receiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_gone = true;
}

Outcome Receiver::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(shared_->mutex);
  bool ready = shared_->changed.wait_for(lock, timeout, [&] { return shared_->sent || shared_->sender_gone; });
  if (!ready) return TimedOut{};
  if (!shared_->sent) return Closed{};
  return std::move(shared_->value);
}

Channel make_channel() {
  auto shared = std::make_shared<Shared>();
  return Channel{Sender(shared), Receiver(shared)};
}

}  // namespace oneshot

std::string RequestCounter::next_id() {
  std::lock_guard lock(mutex);
  return std::to_string(++last);
}

void PendingRequests::add(std::string id, uint64_t worker_start, oneshot::Sender sender) {
  std::lock_guard lock(mutex_);
  if (ended_starts_.count(worker_start) != 0) return;  // the sender is dropped here
  entries_.insert_or_assign(std::move(id), Entry{worker_start, std::move(sender)});
}

PendingRequests::Delivery PendingRequests::deliver(const std::string& id, Json value) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return Delivery::NoMatch;
  oneshot::Sender sender = std::move(it->second.sender);
  entries_.erase(it);
  return std::move(sender).send(std::move(value)) ? Delivery::Delivered : Delivery::ReceiverGone;
}

void PendingRequests::end_worker(uint64_t worker_start) {
  std::lock_guard lock(mutex_);
  ended_starts_.insert(worker_start);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.worker_start == worker_start; });
}

size_t PendingRequests::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace shell::bridge::detail
