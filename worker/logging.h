// The worker's log: the common log (common/log.h) on standard error. The
// shell reads these lines and classes them by level name.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"

namespace morvane::worker {

using morvane::format_log_line;
using morvane::level_name;
using morvane::Logger;
using morvane::LogLevel;

//! How long a log line may wait before it is written.
inline constexpr std::chrono::milliseconds kLogFlushInterval{2};

//! The worker's logger, on standard error (descriptor 2). Each line is
//! written at once until gather_worker_log() is called.
Logger& worker_log();

//! From now on the worker log's lines are gathered and written together, at
//! most kLogFlushInterval late. The worker's executable calls this at start;
//! every path that ends it calls flush_worker_log().
void gather_worker_log();

//! Writes the worker log's gathered lines now (nothing when none are gathered).
void flush_worker_log();

//! A list of names as the log shows it: ['sentry', 'grafana'].
std::string describe_names(const std::vector<std::string>& names);

}  // namespace morvane::worker
