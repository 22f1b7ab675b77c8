#include "worker/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/text.h"

namespace morvane::worker {
namespace {

//! A name quoted the way the log's lists show it: in single quotes, or in
//! double quotes when it holds a single quote and no double quote.
std::string quote_name(std::string_view name) {
  const char quote = (name.find('\'') != std::string_view::npos && name.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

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

Logger& worker_log() {
  // Never destroyed: request threads may still log while the process ends.
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

std::string describe_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t name_idx = 0; name_idx < names.size(); ++name_idx) {
    if (name_idx > 0) out += ", ";
    out += quote_name(names[name_idx]);
  }
  out += ']';
  return out;
}

}  // namespace morvane::worker
