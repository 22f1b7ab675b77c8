/*
 * Reads kubectl's standard error for klog lines that trace HTTP requests, which name a method and
 * an address from round_trippers.go. Each request's origin is compared with the first one traced,
 * and every other line is kept as kubectl's own error text. kubectl_trace_refusal turns away
 * --vmodule before a run. kubectl_sent_elsewhere then prefers the trace's finding over the first
 * refused connection, and kubectl_sent_elsewhere_text makes that finding into a sentence for the
 * user.
 */
#include "common/command/kubectl_trace.h"

#include <array>

#include "common/text.h"

namespace morvane::command {

namespace {

constexpr std::array<std::string_view, 9> kMethods = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                                      "DELETE", "OPTIONS", "TRACE", "CONNECT"};

//! The request address a trace line names: "<METHOD> <address>" right after
//! "round_trippers.go:<line>] " in a klog line ("I<date> <time> <pid>
//! file:line] message"); none for any other line.
std::optional<std::string_view> traced_address(std::string_view line) {
  // The first character must be a klog severity letter. The leading space in the file pattern
  // keeps a name such as my_round_trippers.go from matching.
  if (line.size() < 2 || std::string_view("IWEF").find(line.front()) == std::string_view::npos) return std::nullopt;
  const auto file = line.find(" round_trippers.go:");
  if (file == std::string_view::npos) return std::nullopt;
  const auto close = line.find("] ", file);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view message = line.substr(close + 2);
  const auto space = message.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  bool method = false;
  // Only these nine method names count, so other messages from the same file are not taken as
  // address lines.
  for (auto known : kMethods) method = method || message.substr(0, space) == known;
  if (!method) return std::nullopt;
  message.remove_prefix(space + 1);
  const auto end = message.find(' ');
  const std::string_view address = message.substr(0, end);
  // An address needs a scheme, so a bare path is never taken as one.
  if (address.find("://") == std::string_view::npos) return std::nullopt;
  return address;
}

//! "scheme://host[:port]" of an address, lower-cased.
std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  const auto path = address.find_first_of("/?#", scheme_end + 3);
  return ascii_lower(address.substr(0, path));
}

//! The address without its query or fragment (which may carry a signature).
std::string_view without_query(std::string_view address) { return address.substr(0, address.find_first_of("?#")); }

}  // namespace

std::optional<std::string> kubectl_trace_refusal(const std::vector<std::string>& argv) {
  for (const auto& word : argv) {
    if (word == "--") break;
    if (word == "--vmodule" || word.starts_with("--vmodule=")) {
      return "kubectl's --vmodule is kept for tracing where kubectl's requests go; run the command without it.";
    }
  }
  return std::nullopt;
}

KubectlTrace read_kubectl_trace(std::string_view stderr_text) {
  KubectlTrace trace;
  std::string server;
  while (!stderr_text.empty()) {
    const auto end = stderr_text.find('\n');
    // Each line keeps its newline so that errors reproduce the untraced output exactly; the
    // newline and any '\r' are stripped only for parsing.
    const std::string_view line = stderr_text.substr(0, end == std::string_view::npos ? stderr_text.size() : end + 1);
    stderr_text.remove_prefix(line.size());
    const auto address = traced_address(line.substr(0, line.find_last_not_of("\r\n") + 1));
    if (!address) {
      trace.errors += line;
      continue;
    }
    const std::string origin = origin_of(*address);
    // The first traced origin becomes the server, and only the first later request to a different
    // origin is recorded.
    if (server.empty()) server = origin;
    if (origin != server && !trace.sent_elsewhere) {
      trace.sent_elsewhere = server + " sent kubectl to " + std::string(without_query(*address));
    }
  }
  return trace;
}

std::optional<std::string> kubectl_sent_elsewhere(const KubectlTrace& trace, const std::vector<std::string>& refused) {
  // The trace's finding wins, and otherwise only the first refused address is named.
  if (trace.sent_elsewhere) return trace.sent_elsewhere;
  if (!refused.empty()) return "kubectl was sent to " + refused.front();
  return std::nullopt;
}

std::string kubectl_sent_elsewhere_text(std::string_view sent_elsewhere, bool connection_refused) {
  const std::string start =
      "The cluster's API server redirected kubectl to another host (" + std::string(sent_elsewhere) + "); ";
  if (connection_refused) {
    return start +
           "the worker did not let kubectl connect there, so none of the cluster's credentials reached that host, "
           "and the command has no answer from the cluster.";
  }
  return start + "what kubectl printed is that host's answer, not the cluster's, and it is not shown.";
}

}  // namespace morvane::command
