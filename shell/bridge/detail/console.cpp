/*
 * Prints one line to standard output or standard error, then passes it to the observer set last,
 * if there is one. A single mutex guards that observer, so replacing it and calling it never
 * overlap.
 */
#include "shell/bridge/detail/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace shell::bridge::detail {

namespace {

std::mutex& observer_mutex() {
  static std::mutex mutex;
  return mutex;
}

ConsoleObserver& observer() {
  static ConsoleObserver current;
  return current;
}

}  // namespace

void print_line(ConsoleStream stream, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::FILE* file = stream == ConsoleStream::Out ? stdout : stderr;
  // One fwrite holds the stream's lock for the whole line.
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);

  // The observer gets the line without its line feed, and only after the stream has been flushed.
  std::lock_guard lock(observer_mutex());
  if (observer()) observer()(stream, line);
}

void set_console_observer(ConsoleObserver next) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(next);
}

}  // namespace shell::bridge::detail
