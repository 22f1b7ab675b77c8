/*
 * Builds the text of event messages and keeps the event bus: one mutex guards a map from
 * connection id to that connection's sink and its per-name sets of listener ids. Hosts connect a
 * sink, pages listen and unlisten by name, and emitters find the listening sinks under the lock,
 * then build the text once and deliver it after releasing the lock. Listener ids come from one
 * counter shared by every connection.
 */
#include "shell/platform/events.h"

#include <vector>

namespace shell::platform {

bool is_valid_event_name(std::string_view name) {
  // Names of 1 to 256 characters pass: "file:changed" passes, "a b" fails at the space.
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

std::string event_message_text_of_json(std::string_view event, std::string_view payload_json) {
  // The members in the order event_message_text writes them.
  std::string text = R"({"type":"event","event":)";
  // Only the name goes through the JSON writer, so its quotes are escaped; the payload text is
  // appended as given.
  text += morvane::to_json_text(Json(std::string(event)));
  text += R"(,"payload":)";
  text += payload_json;
  text += '}';
  return text;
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
  // A second listen for the same name adds another id, yet the connection still gets one message
  // per event.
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
  // Dropping an emptied set keeps listeners_of and listened from counting this connection as
  // listening.
  if (listeners->second.empty()) it->second.listeners.erase(listeners);
}

std::vector<std::shared_ptr<MessageSink>> EventBus::listeners_of(std::string_view event) {
  std::vector<std::shared_ptr<MessageSink>> targets;
  std::lock_guard lock(mutex_);
  for (auto& [id, connection] : connections_) {
    if (connection.listeners.find(event) != connection.listeners.end()) targets.push_back(connection.sink);
  }
  return targets;
}

void EventBus::emit(std::string_view event, const Json& payload) {
  // Delivery happens after the lock is released, so a sink that calls back into the bus cannot
  // deadlock; a connection that disconnects meanwhile may still get this message.
  const auto targets = listeners_of(event);
  if (targets.empty()) return;
  std::string text = event_message_text(event, payload);
  for (auto& sink : targets) sink->deliver(text);
}

void EventBus::emit_json_text(std::string_view event, std::string_view payload_json) {
  const auto targets = listeners_of(event);
  if (targets.empty()) return;
  std::string text = event_message_text_of_json(event, payload_json);
  for (auto& sink : targets) sink->deliver(text);
}

bool EventBus::listened(std::string_view event) {
  std::lock_guard lock(mutex_);
  for (auto& [id, connection] : connections_) {
    if (connection.listeners.find(event) != connection.listeners.end()) return true;
  }
  return false;
}

void EventBus::send_to(ConnectionId connection, std::string message_text) {
  std::shared_ptr<MessageSink> sink;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    // A message to an unknown or disconnected id is dropped silently.
    if (it == connections_.end()) return;
    sink = it->second.sink;
  }
  sink->deliver(std::move(message_text));
}

}  // namespace shell::platform
