#include "shell/app/console.h"

#include <cstdio>
#include <mutex>

#include "common/console.h"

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
  morvane::write_line(stream == ConsoleStream::Out ? stdout : stderr, line);

  std::lock_guard lock(observer_mutex());
  if (observer()) observer()(stream, line);
}

void set_console_observer(ConsoleObserver next) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(next);
}

}  // namespace shell
