// Gathering a log's lines and writing them together: for a process that logs
// several lines per request, one write every few milliseconds instead of one
// per line. Lines stay whole and in the order logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"

namespace morvane {

//! While it lives, the lines of `log` are gathered and written at most
//! `interval` after the first one not yet written (sooner when many are
//! waiting), from a thread of its own. One per process; its end writes what
//! is left.
class LogGathering {
 public:
  LogGathering(Logger& log, int fd, std::chrono::milliseconds interval);
  ~LogGathering();
  LogGathering(const LogGathering&) = delete;
  LogGathering& operator=(const LogGathering&) = delete;

  //! Writes the gathered lines now; for the paths that end the process.
  void flush();

  //! Takes `records` (emptying it) when the gathering of `log` is running;
  //! false otherwise. Their lines are formed when they are written.
  static bool take(const Logger& log, std::vector<LogRecord>& records);

 private:
  friend class LogBatch;
  //! Forms and writes what was gathered; called with `held` on mutex_,
  //! which it lets go before the lines are formed (the filter may take its
  //! time: loggers on other threads go on gathering meanwhile).
  void write_gathered(std::unique_lock<std::mutex>& held);
  void run();

  const Logger& log_;
  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  // Taken under mutex_ before it is let go: lines leave in the order taken.
  std::mutex write_mutex_;
  std::condition_variable gathering_;
  std::vector<LogRecord> gathered_;
  size_t gathered_bytes_ = 0;
  bool stopping_ = false;
  std::thread flusher_;
};

//! While it lives, and while the gathering of `log` runs, the lines that its
//! thread logs through `log` (from any code, the methods a request runs
//! included) are kept in order and handed to the gathering together when it
//! ends: one lock for a short request's lines instead of one per line. For
//! work that ends quickly: a long one would hold its lines back until its
//! end. Without a running gathering it does nothing. A batch opened while
//! another is open on the same thread does nothing either: the outer one
//! keeps the lines.
class LogBatch {
 public:
  explicit LogBatch(Logger& log);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  //! Takes `record` (moving it) when a batch of `log` is open on this thread.
  static bool take(const Logger& log, LogRecord& record);

 private:
  const Logger& log_;
  int fd_ = -1;  // where the gathering writes; -1 when the batch keeps nothing
  std::vector<LogRecord> records_;
};

}  // namespace morvane
