// The shell's notices on its standard output and standard error.
//
// Each notice is one line, written whole, so lines from the reader threads and
// from commands never interleave. Tests may watch the lines as they are written.
#pragma once

#include <functional>
#include <string_view>

namespace shell {

enum class ConsoleStream { Out, Err };

//! Writes `line` and a line feed to the stream in one piece, then flushes.
//! A long line is cut first (morvane::cut_for_log); the observer sees what
//! was written.
void print_line(ConsoleStream stream, std::string_view line);

//! Called with every line printed from here on (any thread); an empty
//! function removes the observer.
using ConsoleObserver = std::function<void(ConsoleStream, std::string_view)>;
void set_console_observer(ConsoleObserver observer);

}  // namespace shell
