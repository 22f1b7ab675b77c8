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

#include "shell/bridge/detail/deadlines.h"
#include "shell/bridge/detail/pending_requests.h"
#include "shell/bridge/detail/readers.h"
#include "shell/bridge/detail/worker_process.h"

namespace shell::bridge {

//! How long a request waits for its reply.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(3600);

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
  //! first start and after a stop. A worker that ended by itself stays here
  //! (and counts as running) until it is stopped.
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
  //! Declared last: destroyed first, so the readers are gone before anything
  //! they share is.
  detail::ReaderThreads readers;
};

}  // namespace shell::bridge
