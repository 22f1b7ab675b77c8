// The one writer of the worker's protocol output. Replies and notifications
// alike go through it: each line is written whole, with its trailing "\n",
// under one lock, so lines from different request threads never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "worker/json_encoding.h"

namespace morvane {
class Logger;
}  // namespace morvane

namespace morvane::worker {

class ProtocolWriter {
 public:
  //! Writes to `fd` (not owned). Write failures are reported once to `log`.
  ProtocolWriter(int fd, Logger& log) : fd_(fd), log_(log) {}
  ProtocolWriter(const ProtocolWriter&) = delete;
  ProtocolWriter& operator=(const ProtocolWriter&) = delete;

  //! Encodes `message` (see encode_line) and writes it as one line. Throws
  //! EncodingError before anything is written; answers false when the line
  //! could not be written.
  bool send(const OrderedJson& message);

  //! Writes `line` plus "\n" as one protocol line. Throws
  //! std::invalid_argument when `line` holds a line break, since it would
  //! split into lines the reader takes for separate messages.
  bool write_line(std::string_view line);

  //! As write_line, for a line the caller no longer needs: the "\n" is
  //! added in place rather than to a copy.
  bool send_line(std::string&& line);

  //! Appends `line` plus "\n" to `lines`, which send_lines then writes.
  //! Throws std::invalid_argument when `line` holds a line break.
  static void add_line(std::string& lines, std::string_view line);

  //! Writes lines gathered with add_line as one write: a reader reading as
  //! they come gets them together. Nothing is written for none.
  bool send_lines(std::string_view lines);

  //! Closes the output for good (later writes are dropped and answer false),
  //! then waits up to `bound` for a line being written to finish. Called right
  //! before the process ends, so that no reply is cut short.
  void close_for_exit(std::chrono::milliseconds bound);

 private:
  bool write_whole(std::string_view text);

  int fd_;
  Logger& log_;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};  // read under mutex_, before each line
  std::atomic<bool> failure_reported_{false};
};

//! Sets up the process's protocol output: moves the real standard output to
//! a private close-on-exec descriptor, which it answers, and points
//! descriptor 1 at standard error (at /dev/null when that is not open), so
//! that nothing printed to standard output by accident can reach the
//! protocol stream. Answers -1 when there was no standard output.
int take_protocol_output();

}  // namespace morvane::worker
