// Lines on the process's standard streams.
//
// Each line is written whole, so lines from reader threads and from commands
// never interleave. Tests may watch the notices as they are printed.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace morvane {

//! Writes `line` and a newline to `file` in one piece and flushes it, so that
//! lines written by concurrent threads do not interleave. A line longer than
//! kLogTextLimit is cut (cut_for_log): text from outside never floods the log.
void write_line(std::FILE* file, std::string_view line);

enum class ConsoleStream { Out, Err };

//! Writes `line` to standard output or standard error as write_line does;
//! the observer sees the line as it was written (cut when long).
void print_line(ConsoleStream stream, std::string_view line);

//! Called with every line printed from here on (any thread); an empty
//! function removes the observer.
using ConsoleObserver = std::function<void(ConsoleStream, std::string_view)>;
void set_console_observer(ConsoleObserver observer);

}  // namespace morvane
