// The output side of one terminal session: a reader thread that reads the
// master end, and a sender thread that turns each read into a "pty-output"
// event and, after the last one, sends the single "pty-exit" event.
//
//   "pty-output" {"session_id": <id>, "data": <base64 of the 1 to 8,192 bytes of one read>}
//   "pty-exit"   {"session_id": <id>, "exit_code": <exit status, or null when waiting failed>}
//
// The two threads meet at a bounded queue (output_queue.h), so a program that
// floods the terminal is slowed down instead of filling memory. End of output
// is a read of zero bytes or EIO, which the master reports once no process
// holds the terminal end any more; the reader then waits for the session's
// program and hands its exit status to the sender. Neither thread touches the
// session map or its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "common/unique_fd.h"
#include "shell/platform/events.h"
#include "shell/pty/output_queue.h"
#include "shell/pty/terminal.h"

namespace shell::pty {

//! The most bytes one read (and so one "pty-output" event) carries.
constexpr size_t kOutputReadSize = 8192;
//! The most bytes of output a session holds before its reader waits.
constexpr size_t kOutputQueueBytes = 32 * kOutputReadSize;

class OutputStream {
 public:
  //! Starts both threads. `reader` is the stream's own descriptor of the
  //! master end; `events` must outlive the stream.
  OutputStream(platform::EventBus& events, uint64_t session_id, morvane::UniqueFd reader,
               std::shared_ptr<TerminalProcess> process);
  //! Stops a stream that is still running: reading ends at once, and the
  //! program gets a short grace to end after its hang-up before its process
  //! group is killed; the exit event is still sent. Does not wait.
  void request_stop();
  //! Ends reading at once and closes the stream's descriptor of the master
  //! end, so that the terminal hangs up once the session's own descriptor is
  //! closed too; the stream then waits for the program without a time limit
  //! and sends the exit event. Does not wait.
  void hang_up();
  //! Stops the stream (as request_stop) and joins both threads.
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  uint64_t session_id() const { return session_id_; }
  //! True once the exit event has been sent.
  bool finished() const { return finished_.load(); }

 private:
  void read_output();
  std::optional<uint32_t> wait_for_exit();
  void send_output();

  platform::EventBus& events_;
  const uint64_t session_id_;
  morvane::UniqueFd reader_;
  morvane::UniqueFd stop_;  // an eventfd, readable once the stream is stopped
  morvane::UniqueFd hung_up_;  // an eventfd, readable once the session was closed
  std::shared_ptr<TerminalProcess> process_;
  OutputQueue queue_{kOutputQueueBytes};
  std::optional<uint32_t> exit_code_;  // written before queue_.finish(), read after it
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread reader_thread_;
  std::thread sender_thread_;
};

}  // namespace shell::pty
