// The worker's log: the common log (common/log.h) on standard error. The
// shell reads these lines and classes them by level name.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"

namespace morvane::worker {

using morvane::format_log_line;
using morvane::level_name;
using morvane::Logger;
using morvane::LogLevel;

//! The worker's logger, on standard error (descriptor 2).
Logger& worker_log();

//! A list of names as the log shows it: ['sentry', 'grafana'].
std::string describe_names(const std::vector<std::string>& names);

}  // namespace morvane::worker
