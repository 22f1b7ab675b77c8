#include "common/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/fd_io.h"
#include "common/text.h"

namespace morvane {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

std::string format_log_line(LogLevel level, std::string_view message, const std::tm& local_time, int milliseconds) {
  std::string line = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}] {}: ", local_time.tm_year + 1900,
                                 local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                                 local_time.tm_sec, milliseconds, level_name(level));
  // Messages quote text from outside (a method name, a reply): a log line
  // carries only so much of it.
  const std::string bounded = cut_for_log(message);
  line.reserve(line.size() + bounded.size() + 1);
  for (char c : bounded) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void Logger::log(LogLevel level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local_time{};
  ::localtime_r(&seconds, &local_time);
  const std::string line = format_log_line(level, message, local_time, static_cast<int>(milliseconds));
  std::lock_guard lock(mutex_);
  // Nowhere left to report a failure of the log itself.
  (void)write_all(fd_, line);
}

}  // namespace morvane
