// The event bus: named events from the shell (or from a page) to every
// connection that listens to them.
//
// A connection is one page: the window's web view, or one WebSocket of the
// loopback host. A connection subscribes per event name; for each emitted event
// it receives one message, `{"type":"event","event":<name>,"payload":<json>}`,
// however many listeners it registered for that name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace shell::platform {

using morvane::Json;
using ConnectionId = uint64_t;

//! Where a connection's messages go. `deliver` may be called from any thread
//! and must not block (hosts queue the text for their own thread).
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void deliver(std::string message_text) = 0;
};

//! Event names are kebab-case words; a colon, slash and underscore are also allowed.
bool is_valid_event_name(std::string_view name);

//! The message text a connection receives for one event.
std::string event_message_text(std::string_view event, const Json& payload);
//! The same for a payload given as JSON text.
std::string event_message_text_of_json(std::string_view event, std::string_view payload_json);

class EventBus {
 public:
  ConnectionId connect(std::shared_ptr<MessageSink> sink);
  void disconnect(ConnectionId connection);

  //! Subscribes `connection` to `event`; answers the listener id.
  morvane::Result<uint64_t> listen(ConnectionId connection, const std::string& event);
  //! Removes one listener; unknown ids are ignored.
  void unlisten(ConnectionId connection, const std::string& event, uint64_t listener_id);
  //! Sends `event` to every connection that listens to it.
  void emit(std::string_view event, const Json& payload);
  //! The same for a payload already written as JSON text (one valid JSON
  //! value), which goes into the message as it is.
  void emit_json_text(std::string_view event, std::string_view payload_json);
  //! Whether a connection listens to `event` now: an emitter may skip making
  //! a payload that nobody would receive.
  bool listened(std::string_view event);
  //! Sends a message to one connection (the result of an invoke, for example).
  void send_to(ConnectionId connection, std::string message_text);

 private:
  struct Connection {
    std::shared_ptr<MessageSink> sink;
    std::map<std::string, std::set<uint64_t>, std::less<>> listeners;
  };

  //! The sinks of the connections that listen to `event`.
  std::vector<std::shared_ptr<MessageSink>> listeners_of(std::string_view event);

  std::mutex mutex_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId next_connection_ = 1;
  uint64_t next_listener_ = 1;
};

}  // namespace shell::platform
