// The writer of the worker's standard input: request lines are queued under
// the bridge lock and written, whole and in queue order. A line that finds
// nothing ahead of it and room in the pipe is written at once by its caller;
// the rest, by a thread of their own. No caller waits while the worker is
// slow to read, or not reading at all, so stopping the worker never waits
// behind a write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"

namespace shell::bridge::detail {

using morvane::UniqueFd;

//! Lines waiting to be written may not hold more than this; one line alone
//! is always taken.
inline constexpr size_t kMaxQueuedInputBytes = size_t{64} << 20;

//! The error of lines that were still queued, or being written, when the
//! worker was stopped.
inline constexpr const char* kWorkerStopped = "the worker was stopped";

//! Told how the write of one line ended: nothing when it was written whole,
//! otherwise the error (the operating system's text, or kWorkerStopped).
//! Called once, with no lock of the writer held: from enqueue() itself when
//! the line went out at once, else from the writer's thread or from stop().
using WriteDone = std::function<void(std::optional<std::string> error)>;

class InputWriter {
 public:
  //! Takes the write end of the worker's standard input and starts writing.
  explicit InputWriter(UniqueFd input);
  //! Stops (see stop()).
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  //! Queues `line`; `done` hears how its write ended. Fails at once, without
  //! calling `done`, with the error of the write that failed once a write has
  //! failed (a worker that has exited: "Broken pipe"), with kWorkerStopped
  //! after stop(), and when the queue is full.
  morvane::Result<void> enqueue(std::string line, WriteDone done);

  //! Ends the writer at once, also while a write waits for the worker: every
  //! line not written whole fails with kWorkerStopped. Joins the thread.
  void stop();

 private:
  struct Item {
    std::string line;
    WriteDone done;
    size_t written = 0;  // bytes of `line` already in the pipe
  };

  void run();
  //! Writes the rest of `item`'s line; the error text, or nothing on success.
  std::optional<std::string> write_line(Item& item);

  UniqueFd input_;
  UniqueFd cancel_;  // an eventfd, readable once stop() was called
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;  // the thread is writing a line it took from the queue
  //! Set when the writer takes no more lines: a write's error, or kWorkerStopped.
  std::optional<std::string> closed_;
  std::thread thread_;
};

}  // namespace shell::bridge::detail
