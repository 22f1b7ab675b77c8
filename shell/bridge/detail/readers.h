// The two reader threads of a started worker: one reads replies and
// notifications from its standard output, one turns its standard-error lines
// into "bridge-log" events. They never take the bridge lock.
#pragma once

#include <filesystem>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge/detail/pending_requests.h"
#include "shell/bridge/detail/worker_process.h"

namespace shell::platform {
class App;
}

namespace shell::bridge::detail {

//! The reader threads of every worker started so far. Readers end by
//! themselves at the end of their pipe; the threads are kept only so that the
//! bridge state, when it goes, can cancel the ones still reading and join
//! them all before the application they report to is gone.
class ReaderThreads {
 public:
  ReaderThreads();
  //! Stops (see stop()).
  ~ReaderThreads();
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;

  //! Runs `body(cancel_fd)` on a new thread; `cancel_fd` becomes readable
  //! when the readers are cancelled. Joins readers that have ended.
  void launch(std::function<void(int cancel_fd)> body);

  //! Cancels every reader and joins them all.
  void stop();

 private:
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  UniqueFd cancel_;
  std::vector<Reader> readers_;
};

//! Reads the worker's standard output: replies go to their waiting request,
//! "investigation_chunk" notifications become "investigation-chunk" events,
//! everything else is dropped. When reading stops, the requests still waiting
//! on this worker (start number `worker_start`) end with the channel closed;
//! at the end of the output only when `end_at_eof` (no watcher of the
//! process ends them, with its stop, once the process is gone).
void read_worker_output(platform::App& app, std::shared_ptr<PendingRequests> pending, uint64_t worker_start,
                        UniqueFd output, int cancel_fd, bool end_at_eof = true);

//! How a worker's process ended, from its wait status: "The Worker stopped
//! (exited with status 3)", "The Worker stopped (killed by signal 9,
//! SIGKILL)".
std::string describe_worker_stop(int code, int status);

//! Waits until the process of the descriptor `exited` (from pidfd_open) has
//! ended, without reaping it, and calls `ended` with how it did (as
//! describe_worker_stop, or "The Worker stopped" when that cannot be read).
//! Returns without calling it when `cancel_fd` becomes readable first.
void watch_worker_exit(UniqueFd exited, int cancel_fd, const std::function<void(std::string stop)>& ended);

//! Reads the worker's standard error: each line is printed on the shell's
//! standard error and emitted as a "bridge-log" event with source "bridge",
//! both after the saved secrets of the credentials file at `credentials`
//! (read again when it changes) and the secrets of well-known forms were
//! replaced. The worker redacts its own lines; this also covers a line it
//! did not form.
void read_worker_errors(platform::App& app, UniqueFd errors, int cancel_fd, std::filesystem::path credentials);

}  // namespace shell::bridge::detail
