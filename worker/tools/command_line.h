// Splits a command text into argv with shell-like quoting and no expansion,
// so that a command tool can run it without a command shell.
//
//   get pods -l 'app=$(x)' | grep Running   ->  [[get, pods, -l, app=$(x)], [grep, Running]]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvane::worker::tools {

using Argv = std::vector<std::string>;

//! Words split at blanks; single quotes keep everything literally, double
//! quotes and a backslash keep the next character(s) as they are. Globs and
//! `~` stay literal. Refused (the failure says what and why): unbalanced
//! quotes, and outside single quotes any `$` expansion, backquote, `;`, `&`,
//! `<`, `>`, `(`, `)` and line breaks. A bare `|` separates pipeline stages.
Result<std::vector<Argv>> split_pipeline(std::string_view text);

//! The programs a command may pipe its output into: text filters only.
bool is_pipe_filter(std::string_view program);

//! split_pipeline plus the filter rule: every stage after the first must run
//! a program of is_pipe_filter, and no stage may be empty.
Result<std::vector<Argv>> split_filtered_pipeline(std::string_view text);

}  // namespace morvane::worker::tools
