// The shell's state for the worker process: one instance, held as
// platform::Managed<WorkerBridge>, whose mutex is the bridge lock.
//
// Lock order: the bridge lock first, then the counter's or the pending map's
// own lock. The reader threads take only the pending map's lock, and release
// it before they hand a reply on. Whoever decides a request's outcome takes
// that request's own lock and then, briefly, the time limits' and the short
// tasks' locks; none of these is held while taking the bridge lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

#include "shell/bridge/detail/deadlines.h"
#include "shell/bridge/detail/pending_requests.h"
#include "shell/bridge/detail/readers.h"
#include "shell/bridge/detail/worker_process.h"

namespace shell::platform {
class App;
}

namespace shell::bridge {

//! How long a request waits for its reply.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(3600);

//! Workers that may stop by themselves in a row, without answering, before
//! requests stop starting new ones: a worker that dies as it starts is told,
//! not started again and again.
inline constexpr int kMaxStopsInARow = 3;

struct WorkerBridge {
  //! No worker, no pending request, counter at 0.
  WorkerBridge();
  //! Cancels the reader threads and joins them; a worker still held is killed.
  //! (The shell itself ends without running this: its worker then reads the
  //! end of its standard input and ends.)
  ~WorkerBridge();
  WorkerBridge(const WorkerBridge&) = delete;
  WorkerBridge& operator=(const WorkerBridge&) = delete;

  //! The running worker, owning its standard-input pipe; absent before the
  //! first start, after a stop, and once a worker that ended by itself was
  //! seen to end (its requests then fail with how it ended).
  std::optional<detail::WorkerProcess> child;
  //! Requests waiting for their reply. Created once, never replaced.
  std::shared_ptr<detail::PendingRequests> pending;
  //! The last request number handed out. Created once, never replaced.
  std::shared_ptr<detail::RequestCounter> counter;
  //! How long a request waits for its reply (tests shorten it).
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  //! The time limits of the waiting requests. Created once, never replaced.
  std::shared_ptr<detail::Deadlines> deadlines;
  //! Runs, with no lock held, between registering a request and queueing its
  //! line (tests restart the worker there).
  std::function<void()> between_register_and_write;
  //! Number of workers started so far; the current worker's start number.
  uint64_t starts = 0;
  //! The worker stopped by itself (it exited or was killed) and the next
  //! request starts another; a stop or a start by hand clears it.
  bool restart_on_request = false;
  //! Workers that stopped by themselves one after the other, none of them
  //! having answered a request; at kMaxStopsInARow requests no longer start
  //! one, until a start by hand.
  int stops_in_a_row = 0;
  //! How the last worker that stopped by itself ended, e.g. "killed by
  //! signal 9, SIGKILL".
  std::string last_stop;
  //! Declared last: destroyed first, so the readers are gone before anything
  //! they share is.
  detail::ReaderThreads readers;
};

//! For a request that finds the worker stopped by itself (the caller holds
//! the bridge lock): starts another unless kMaxStopsInARow workers stopped in
//! a row, whose failure text tells so.
morvane::Result<void> restart_worker(platform::App& app, WorkerBridge& bridge);

}  // namespace shell::bridge
