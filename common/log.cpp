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
  LogRecord record{level, std::chrono::system_clock::to_time_t(now),
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000),
                   {}};
  // Whole for the filter, so that no cut leaves part of a secret behind; a
  // message far beyond what a line shows is cut first.
  record.message = filter_.load() ? message.substr(0, 64 * kLogTextLimit) : message;
  if (LogBatch::take(*this, record)) return;
  std::vector<LogRecord> one;
  one.push_back(std::move(record));
  if (LogGathering::take(*this, one)) return;
  const std::string line = form_line(one.front());
  std::lock_guard lock(mutex_);
  // Nowhere left to report a failure of the log itself.
  (void)write_all(fd_, line);
}

std::string Logger::form_line(LogRecord& record) const {
  if (const auto filter = filter_.load()) (*filter)(record.message);
  return format_log_line(record.level, record.message, local_time_of(record.seconds), record.milliseconds);
}

namespace {

// Gathered messages beyond this are written at once rather than at the interval.
constexpr size_t kGatheredBytesLimit = 64 * 1024;

std::atomic<LogGathering*> running_gathering{nullptr};

//! The lines of `records`, formed by `log`, as one text.
std::string formed_lines(const Logger& log, std::vector<LogRecord>& records) {
  std::string lines;
  for (LogRecord& record : records) lines += log.form_line(record);
  return lines;
}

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

bool LogGathering::take(const Logger& log, std::vector<LogRecord>& records) {
  LogGathering* gathering = running_gathering.load();
  if (gathering == nullptr || &gathering->log_ != &log) return false;
  std::unique_lock lock(gathering->mutex_);
  const bool was_empty = gathering->gathered_.empty();
  for (LogRecord& record : records) {
    gathering->gathered_bytes_ += record.message.size();
    gathering->gathered_.push_back(std::move(record));
  }
  records.clear();
  if (gathering->gathered_bytes_ >= kGatheredBytesLimit) {
    gathering->write_gathered(lock);
  } else if (was_empty) {
    gathering->gathering_.notify_one();
  }
  return true;
}

void LogGathering::flush() {
  std::unique_lock lock(mutex_);
  write_gathered(lock);
  lock.unlock();
  // Lines the flusher took before are written too: the process may end next.
  std::lock_guard writing(write_mutex_);
}

void LogGathering::write_gathered(std::unique_lock<std::mutex>& held) {
  if (gathered_.empty()) return;
  std::vector<LogRecord> records;
  records.swap(gathered_);
  gathered_bytes_ = 0;
  std::unique_lock writing(write_mutex_);
  held.unlock();
  const std::string lines = formed_lines(log_, records);
  // Nowhere left to report a failure of the log itself.
  (void)write_all(fd_, lines);
  writing.unlock();
  held.lock();
}

void LogGathering::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    gathering_.wait(lock, [&] { return stopping_ || !gathered_.empty(); });
    // Let the lines of a burst gather for one interval, then write them whole.
    gathering_.wait_for(lock, interval_, [&] { return stopping_; });
    write_gathered(lock);
    if (stopping_ && gathered_.empty()) return;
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
    if (records_.empty() || LogGathering::take(log_, records_)) return;
    // The gathering ended meanwhile: write the lines where it wrote them.
    (void)write_all(fd_, formed_lines(log_, records_));
  } catch (...) {
    // Out of memory: nowhere left to report it.
  }
}

bool LogBatch::take(const Logger& log, LogRecord& record) {
  if (open_batch == nullptr || &open_batch->log_ != &log) return false;
  open_batch->records_.push_back(std::move(record));
  return true;
}

}  // namespace morvane
