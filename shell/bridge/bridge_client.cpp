#include "shell/bridge/bridge_client.h"

#include <chrono>
#include <mutex>
#include <variant>

#include "common/console.h"
#include "shell/bridge/detail/protocol.h"
#include "shell/bridge/python_bridge.h"

namespace shell::bridge {

using morvane::ConsoleStream;
using morvane::print_line;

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

  // Queue it under the bridge lock again, so request lines never interleave;
  // the line is written by the worker's input writer, so no lock is held
  // while the worker is slow to read it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<detail::WriteTicket> ticket;
  {
    std::lock_guard bridge_lock(state.mutex);
    PythonBridge& bridge = state.value;
    if (!bridge.child) return morvane::Failure{"Worker bridge is not running"};
    if (!bridge.child->has_input()) return morvane::Failure{"Failed to access Worker process stdin"};
    auto queued = bridge.child->write_input(std::move(line));
    if (!queued) return morvane::Failure{"Failed to write to Worker process: " + queued.error()};
    ticket.emplace(std::move(*queued));
  }

  // Wait holding no lock, first for the write, then for the reply. On a
  // failure the entry stays registered until a reply with its id arrives or
  // the worker's output ends.
  auto written = ticket->wait_until(deadline);
  if (auto* failed = std::get_if<detail::WriteTicket::Failed>(&written)) {
    return morvane::Failure{"Failed to write to Worker process: " + failed->error};
  }
  if (std::holds_alternative<detail::WriteTicket::Written>(written)) {
    auto outcome = receiver->wait_for(deadline - std::chrono::steady_clock::now());
    if (auto* value = std::get_if<Json>(&outcome)) return std::move(*value);
    if (std::holds_alternative<detail::oneshot::Closed>(outcome)) {
      print_line(ConsoleStream::Err, "📞 Worker bridge response channel closed");
      return morvane::Failure{"Worker bridge response channel closed"};
    }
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
