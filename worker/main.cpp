// The worker executable: reads request lines on standard input until end of
// input and answers each on a request thread of its own. Standard output carries
// protocol lines only; the log goes to standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "common/heap.h"
#include "worker/dispatcher.h"
#include "worker/logging.h"
#include "worker/protocol_writer.h"
#include "worker/request_loop.h"
#include "worker/startup.h"
#include "worker/worker_context.h"

namespace {

using namespace morvane::worker;

// How long the exit path waits for a reply being written to finish.
constexpr std::chrono::seconds kExitWriteBound{2};

WorkerContext* worker_context = nullptr;
int interrupt_pipe[2] = {-1, -1};

//! Ends the process at once. Request threads may still be running, so no
//! destructor runs; a reply being written is let finish first, and the log
//! lines gathered so far are written. The first caller ends the process: an
//! end of input that meets an interrupt waits for the interrupt's end (or the
//! other way round) rather than close and flush beside it.
[[noreturn]] void finish(int status) {
  static std::atomic<bool> finishing{false};
  if (finishing.exchange(true)) {
    for (;;) ::pause();
  }
  if (worker_context != nullptr) worker_context->writer.close_for_exit(kExitWriteBound);
  flush_worker_log();
  std::fflush(nullptr);
  std::_Exit(status);
}

void on_interrupt(int) {
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved_errno;
}

//! On an interrupt (Ctrl+C) the worker says goodbye and ends with status 0.
//! The handler only wakes a thread, which does the rest.
void watch_for_interrupt() {
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  // No SA_RESTART: the process ends right after an interrupt, and a restarted
  // read() would keep a sanitizer build from ever running the handler.
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  std::thread([] {
    char byte = 0;
    while (::read(interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    worker_context->log.info("👋 Worker shutting down...");
    finish(0);
  }).detach();
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main() {
  // A reader that went away must not kill the worker in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  // A failure nothing caught still leaves its log lines behind.
  std::set_terminate([] {
    flush_worker_log();
    std::abort();
  });
  morvane::return_freed_memory_to_the_system();
  const int protocol_fd = take_protocol_output();

  Logger& log = worker_log();
  gather_worker_log();
  start_toolkit(log);
  // Never destroyed: detached request threads use them until the process ends.
  auto* writer = new ProtocolWriter(protocol_fd, log);
  worker_context = new WorkerContext{log, *writer, morvane::toolkit::toolkit_settings(), {}, {}, {}};
  redact_worker_log(*worker_context);
  if (protocol_fd < 0) log.error("❌ No standard output to answer on");

  load_startup_credentials(*worker_context);
  const auto* dispatcher = new Dispatcher(*worker_context);
  watch_for_interrupt();

  try {
    announce_start(*worker_context);
    serve_requests(STDIN_FILENO, *worker_context, *dispatcher);
  } catch (const std::exception& error) {
    log.error(std::string("💥 Fatal error: ") + error.what());
    finish(1);
  }
  finish(0);
}
