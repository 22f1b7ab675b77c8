#include "common/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "common/fd_io.h"
#include "common/log_gathering.h"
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

namespace {

//! The local time of `seconds`. A thread keeps the last second it converted:
//! a burst of lines asks for the same second again and again.
const std::tm& local_time_of(std::time_t seconds) {
  thread_local std::time_t converted = -1;
  thread_local std::tm local_time{};
  if (seconds != converted) {
    ::localtime_r(&seconds, &local_time);
    converted = seconds;
  }
  return local_time;
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string filtered;
  if (const auto filter = filter_.load()) {
    // Whole, so that no cut leaves part of a secret behind; a message far
    // beyond what a line shows is cut first.
    filtered = message.substr(0, 64 * kLogTextLimit);
    (*filter)(filtered);
    message = filtered;
  }
  const std::string line = format_log_line(level, message, local_time_of(seconds), static_cast<int>(milliseconds));
  if (LogBatch::take(*this, line) || LogGathering::take(*this, line)) return;
  std::lock_guard lock(mutex_);
  // Nowhere left to report a failure of the log itself.
  (void)write_all(fd_, line);
}

namespace {

// Gathered lines beyond this are written at once rather than at the interval.
constexpr size_t kGatheredBytesLimit = 64 * 1024;

std::atomic<LogGathering*> running_gathering{nullptr};

}  // namespace

LogGathering::LogGathering(Logger& log, int fd, std::chrono::milliseconds interval)
    : log_(log), fd_(fd), interval_(interval) {
  flusher_ = std::thread([this] { run(); });
  running_gathering.store(this);
}

LogGathering::~LogGathering() {
  LogGathering* self = this;
  running_gathering.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  gathering_.notify_all();
  flusher_.join();
}

bool LogGathering::take(const Logger& log, std::string_view lines) {
  LogGathering* gathering = running_gathering.load();
  if (gathering == nullptr || &gathering->log_ != &log) return false;
  std::lock_guard lock(gathering->mutex_);
  const bool was_empty = gathering->gathered_.empty();
  gathering->gathered_ += lines;
  if (gathering->gathered_.size() >= kGatheredBytesLimit) {
    gathering->write_gathered();
  } else if (was_empty) {
    gathering->gathering_.notify_one();
  }
  return true;
}

void LogGathering::flush() {
  std::lock_guard lock(mutex_);
  write_gathered();
}

void LogGathering::write_gathered() {
  if (gathered_.empty()) return;
  // Nowhere left to report a failure of the log itself.
  (void)write_all(fd_, gathered_);
  gathered_.clear();
}

void LogGathering::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    gathering_.wait(lock, [&] { return stopping_ || !gathered_.empty(); });
    // Let the lines of a burst gather for one interval, then write them whole.
    gathering_.wait_for(lock, interval_, [&] { return stopping_; });
    write_gathered();
    if (stopping_) return;
  }
}

namespace {

// The batch open on this thread, if any.
thread_local LogBatch* open_batch = nullptr;

}  // namespace

LogBatch::LogBatch(Logger& log) : log_(log) {
  if (open_batch != nullptr) return;
  const LogGathering* gathering = running_gathering.load();
  if (gathering == nullptr || &gathering->log_ != &log) return;
  fd_ = gathering->fd_;
  open_batch = this;
}

LogBatch::~LogBatch() {
  if (open_batch != this) return;
  open_batch = nullptr;
  try {
    if (lines_.empty() || LogGathering::take(log_, lines_)) return;
  } catch (...) {
    // Out of memory in the gathering: the lines go out on their own below.
  }
  // The gathering ended meanwhile: write the lines where it wrote them.
  (void)write_all(fd_, lines_);
}

bool LogBatch::take(const Logger& log, std::string_view line) {
  if (open_batch == nullptr || &open_batch->log_ != &log) return false;
  open_batch->lines_ += line;
  return true;
}

}  // namespace morvane
