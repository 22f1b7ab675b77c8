// Lines on the process's standard streams.
#pragma once

#include <cstdio>
#include <string_view>

namespace morvane {

//! Writes `line` and a newline to `file` in one piece and flushes it, so that
//! lines written by concurrent threads do not interleave. A line longer than
//! kLogTextLimit is cut (cut_for_log): text from outside never floods the log.
void write_line(std::FILE* file, std::string_view line);

}  // namespace morvane
