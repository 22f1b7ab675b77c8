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

  //! Takes `line` when the gathering of `log` is running; false otherwise.
  static bool take(const Logger& log, std::string_view line);

 private:
  void write_gathered();  // with mutex_ held
  void run();

  const Logger& log_;
  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable gathering_;
  std::string gathered_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace morvane
