#include "shell/bridge/bridge_client.h"

#include <chrono>
#include <mutex>
#include <variant>

#include "shell/app/console.h"
#include "shell/bridge/detail/protocol.h"
#include "shell/bridge/python_bridge.h"

namespace shell::bridge {

using shell::ConsoleStream;
using shell::print_line;

morvane::Result<Json> call_python_bridge(platform::App& app, const std::string& method, const Json& params) {
  auto& state = app.state<PythonBridge>();

  // Number, encode and register the request under the bridge lock.
  std::string line;
  std::optional<detail::oneshot::Receiver> receiver;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard bridge_lock(state.mutex);
    PythonBridge& bridge = state.value;
    // The number is used up even when the request fails below.
    std::string id = bridge.counter->next_id();
    if (!bridge.child) return morvane::Failure{"Worker bridge is not running. Call start_python_bridge first."};
    auto encoded = detail::encode_request(id, method, params);
    if (!encoded) return morvane::Failure{"Failed to serialize request: " + encoded.error()};
    line = std::move(*encoded);
    line.push_back('\n');
    auto channel = detail::oneshot::make_channel();
    bridge.pending->add(std::move(id), bridge.child->start(), std::move(channel.sender));
    receiver.emplace(std::move(channel.receiver));
    timeout = bridge.request_timeout;
  }

  // Write it under the bridge lock again, so request lines never interleave.
  {
    std::lock_guard bridge_lock(state.mutex);
    PythonBridge& bridge = state.value;
    if (!bridge.child) return morvane::Failure{"Worker bridge is not running"};
    if (!bridge.child->has_input()) return morvane::Failure{"Failed to access Worker process stdin"};
    auto written = bridge.child->write_input(line);
    if (!written) return morvane::Failure{"Failed to write to Worker process: " + written.error()};
  }

  // Wait holding no lock. On a failure the entry stays registered until a
  // reply with its id arrives or the worker's output ends.
  auto outcome = receiver->wait_for(timeout);
  if (auto* value = std::get_if<Json>(&outcome)) return std::move(*value);
  if (std::holds_alternative<detail::oneshot::Closed>(outcome)) {
    print_line(ConsoleStream::Err, "📞 Worker bridge response channel closed");
    return morvane::Failure{"Worker bridge response channel closed"};
  }
  if (timeout == kDefaultRequestTimeout) {
    print_line(ConsoleStream::Err, "⏱️  Worker bridge request timed out after 3600 seconds (1 hour)");
  } else {
    print_line(ConsoleStream::Err, "⏱️  Worker bridge request timed out after " + std::to_string(timeout.count()) +
                                       " milliseconds");
  }
  return morvane::Failure{"Worker bridge request timed out"};
}

}  // namespace shell::bridge
