#include "worker/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/log_gathering.h"

namespace morvane::worker {
namespace {

//! A name quoted the way the log's lists show it: in single quotes, or in
//! double quotes when it holds a single quote and no double quote.
std::string quote_name(std::string_view name) {
  const char quote = (name.find('\'') != std::string_view::npos && name.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

namespace {

struct WorkerLog {
  Logger log{STDERR_FILENO};
  // Lines are gathered for a few milliseconds and written together; every
  // path that ends the process flushes them (see the worker's main).
  LogGathering gathering{log, STDERR_FILENO, kLogFlushInterval};
};

WorkerLog& the_worker_log() {
  // Never destroyed: request threads may still log while the process ends.
  static WorkerLog* worker_log = new WorkerLog;
  return *worker_log;
}

}  // namespace

Logger& worker_log() { return the_worker_log().log; }

void flush_worker_log() { the_worker_log().gathering.flush(); }

std::string describe_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t name_idx = 0; name_idx < names.size(); ++name_idx) {
    if (name_idx > 0) out += ", ";
    out += quote_name(names[name_idx]);
  }
  out += ']';
  return out;
}

}  // namespace morvane::worker
