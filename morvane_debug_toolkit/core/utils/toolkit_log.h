// Where the toolkit's log lines go: warnings, errors and the diagnostic
// "Playbook Task Downstream Request: ..." lines of the executors. The worker
// points it at its log; until then lines go to standard error, never to
// standard output (the worker's protocol channel). Thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "common/log.h"

namespace morvane::toolkit {

using ToolkitLogSink = std::function<void(LogLevel level, std::string_view line)>;

//! Replaces the sink; an empty sink restores standard error.
void set_toolkit_log_sink(ToolkitLogSink sink);

void toolkit_log(LogLevel level, std::string_view line);
inline void log_info(std::string_view line) { toolkit_log(LogLevel::info, line); }
inline void log_warning(std::string_view line) { toolkit_log(LogLevel::warning, line); }
inline void log_error(std::string_view line) { toolkit_log(LogLevel::error, line); }

}  // namespace morvane::toolkit
