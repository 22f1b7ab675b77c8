#include "shell/platform/events.h"

#include <vector>

namespace shell::platform {

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string event_message_text(std::string_view event, const Json& payload) {
  morvane::OrderedJson message;
  message["type"] = "event";
  message["event"] = std::string(event);
  message["payload"] = payload;
  return morvane::to_json_text(message);
}

ConnectionId EventBus::connect(std::shared_ptr<MessageSink> sink) {
  std::lock_guard lock(mutex_);
  ConnectionId id = next_connection_++;
  connections_[id] = Connection{std::move(sink), {}};
  return id;
}

void EventBus::disconnect(ConnectionId connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

morvane::Result<uint64_t> EventBus::listen(ConnectionId connection, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return morvane::Failure{"the page is no longer connected"};
  uint64_t id = next_listener_++;
  it->second.listeners[event].insert(id);
  return id;
}

void EventBus::unlisten(ConnectionId connection, const std::string& event, uint64_t listener_id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  auto listeners = it->second.listeners.find(event);
  if (listeners == it->second.listeners.end()) return;
  listeners->second.erase(listener_id);
  if (listeners->second.empty()) it->second.listeners.erase(listeners);
}

void EventBus::emit(std::string_view event, const Json& payload) {
  std::vector<std::shared_ptr<MessageSink>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
      if (connection.listeners.find(event) != connection.listeners.end()) targets.push_back(connection.sink);
    }
  }
  if (targets.empty()) return;
  std::string text = event_message_text(event, payload);
  for (auto& sink : targets) sink->deliver(text);
}

void EventBus::send_to(ConnectionId connection, std::string message_text) {
  std::shared_ptr<MessageSink> sink;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    sink = it->second.sink;
  }
  sink->deliver(std::move(message_text));
}

}  // namespace shell::platform
