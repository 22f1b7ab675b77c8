/*
 * Writes whole lines to the standard streams and passes each printed line to one replaceable
 * observer. print_line writes through write_line first, then calls the observer under
 * observer_mutex. set_console_observer swaps the observer under the same mutex, so a swap never
 * overlaps a call.
 */
#include "common/console.h"

#include <mutex>
#include <string>
#include <utility>

#include "common/text.h"

namespace morvane {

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

void write_line(std::FILE* file, std::string_view line) {
  std::string text = cut_for_log(line);
  text.push_back('\n');
  // One fwrite holds the stream's lock for the whole line.
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

void print_line(ConsoleStream stream, std::string_view line) {
  const std::string text = cut_for_log(line);
  write_line(stream == ConsoleStream::Out ? stdout : stderr, text);

  std::lock_guard lock(observer_mutex());
  // The observer runs with the mutex held, so an observer that calls print_line or
  // set_console_observer would lock a non-recursive std::mutex a second time.
  if (observer()) observer()(stream, text);
}

void set_console_observer(ConsoleObserver next) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(next);
}

}  // namespace morvane
