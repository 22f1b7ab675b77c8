#include "worker/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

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
  // Set once by gather_worker_log(); lines are written at once until then.
  std::once_flag gathering_started;
  std::atomic<LogGathering*> gathering{nullptr};
};

WorkerLog& the_worker_log() {
  // Never destroyed: request threads may still log while the process ends.
  static WorkerLog* worker_log = new WorkerLog;
  return *worker_log;
}

}  // namespace

Logger& worker_log() { return the_worker_log().log; }

void gather_worker_log() {
  WorkerLog& worker = the_worker_log();
  std::call_once(worker.gathering_started, [&worker] {
    // Never destroyed either: the process ends without destructors.
    worker.gathering.store(new LogGathering(worker.log, STDERR_FILENO, kLogFlushInterval));
  });
}

void flush_worker_log() {
  if (LogGathering* gathering = the_worker_log().gathering.load()) gathering->flush();
}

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
