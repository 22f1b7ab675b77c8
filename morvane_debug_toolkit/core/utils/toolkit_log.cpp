/*
 * Routes toolkit log lines to one process-wide sink, replaceable at any time under a mutex. When
 * no sink is set, the line goes to standard error as "level: line".
 */
#include "core/utils/toolkit_log.h"

#include <mutex>
#include <string>
#include <utility>

#include "common/fd_io.h"

namespace morvane::toolkit {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

ToolkitLogSink& sink() {
  static ToolkitLogSink current;
  return current;
}

}  // namespace

void set_toolkit_log_sink(ToolkitLogSink new_sink) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(new_sink);
}

void toolkit_log(LogLevel level, std::string_view line) {
  // The sink is copied under the lock and called outside it. A sink that logs again, or replaces
  // the sink, therefore cannot deadlock, and a slow sink does not block set_toolkit_log_sink.
  ToolkitLogSink current;
  {
    std::lock_guard lock(sink_mutex());
    current = sink();
  }
  if (current) {
    current(level, line);
    return;
  }
  std::string text = std::string(level_name(level)) + ": " + std::string(line) + "\n";
  (void)write_all(2, text);
}

}  // namespace morvane::toolkit
