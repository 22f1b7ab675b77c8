// The log of the shell's and the worker's processes: records of level INFO
// and above, one line each, written whole under one lock.
//
//   [2026-12-13 14:03:27,481] WARNING: ⚠️ Credentials file not found: /x.yaml
//
// Secrets are never passed in; text from outside is cut (cut_for_log).
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

enum class LogLevel { info, warning, error };

//! "INFO", "WARNING" or "ERROR".
std::string_view level_name(LogLevel level);

//! One log line with its trailing "\n": "[" + local date and time with
//! milliseconds + "] " + level + ": " + message. Line breaks inside the
//! message are written as \n and \r, so a record stays one line; a long
//! message is cut (cut_for_log), so a record stays bounded.
std::string format_log_line(LogLevel level, std::string_view message, const std::tm& local_time, int milliseconds);

//! A record whose line is not formed yet: a gathered log forms it (filter,
//! then format) where it writes it, off the thread that logged it.
struct LogRecord {
  LogLevel level;
  std::time_t seconds;
  int milliseconds;
  std::string message;
};

//! Writes log lines to one descriptor. Safe to use from any thread: each
//! line is written whole under one lock, so lines never interleave.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  //! Edits a message before its line is formed: the one place every line
  //! passes, where the worker removes secrets.
  using Filter = std::function<void(std::string& message)>;
  //! Replaces the filter (null: messages are written as they are).
  void set_filter(std::shared_ptr<const Filter> filter) { filter_.store(std::move(filter)); }

  void log(LogLevel level, std::string_view message);
  //! The line of `record`: its message through the filter, then formatted.
  std::string form_line(LogRecord& record) const;
  void info(std::string_view message) { log(LogLevel::info, message); }
  void warning(std::string_view message) { log(LogLevel::warning, message); }
  void error(std::string_view message) { log(LogLevel::error, message); }

 private:
  int fd_;
  std::mutex mutex_;
  std::atomic<std::shared_ptr<const Filter>> filter_;
};

}  // namespace morvane
