/*
 * Writes each notice, cut for length, to stdout or stderr, then hands the same text to an optional
 * observer behind one mutex.
 */
#include "shell/app/console.h"

#include <cstdio>
#include <mutex>

#include "common/console.h"
#include "common/text.h"

namespace shell {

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
  const std::string text = morvane::cut_for_log(line);
  morvane::write_line(stream == ConsoleStream::Out ? stdout : stderr, text);

  // The observer runs while the mutex is held, so set_console_observer waits for a running
  // callback to return.
  std::lock_guard lock(observer_mutex());
  if (observer()) observer()(stream, text);
}

void set_console_observer(ConsoleObserver next) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(next);
}

}  // namespace shell
