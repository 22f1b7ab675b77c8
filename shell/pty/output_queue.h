// The bounded queue between a terminal's reader and the thread that sends
// its output to the interface.
//
// When the queue is full the reader waits, stops reading the terminal, and
// the terminal's own flow control then holds up the program that writes: a
// program that floods output is slowed down, nothing is dropped and the
// memory held here stays under the bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace shell::pty {

class OutputQueue {
 public:
  //! `capacity` bytes at most are held (a single chunk larger than that is
  //! still taken when the queue is empty).
  explicit OutputQueue(size_t capacity) : capacity_(capacity) {}

  //! Appends a chunk, waiting while the queue is full. Answers false, leaving
  //! the chunk untaken, once the queue is cancelled or finished.
  bool push(std::string chunk);
  //! Takes the oldest chunk, waiting while the queue is empty and not
  //! finished; nullopt once it is finished and empty.
  std::optional<std::string> pop();
  //! No more chunks will come; the ones queued are still taken.
  void finish();
  //! Wakes and refuses a waiting push (the reader is being stopped).
  void cancel();

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  size_t bytes_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace shell::pty
