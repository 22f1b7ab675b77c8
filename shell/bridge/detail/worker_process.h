// The worker's process: started from an argv (never through a command
// shell) in its own process group, its three standard streams on pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "shell/bridge/detail/input_writer.h"

namespace shell::bridge::detail {

using morvane::UniqueFd;

//! How to start the worker: its program, where, and what it adds to the
//! shell's environment.
struct WorkerLaunch {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::filesystem::path working_dir;
  //! Set in the child's environment on top of the shell's own.
  std::vector<std::pair<std::string, std::string>> env;
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd input;   // write end of the child's standard input
  UniqueFd output;  // read end of its standard output
  UniqueFd errors;  // read end of its standard error
};

//! Starts the process. Every descriptor the shell keeps is close-on-exec; the
//! child gets only its three streams, SIGPIPE at its default action, and a
//! process group of its own. The error is the operating system's text.
morvane::Result<SpawnedProcess> spawn_with_pipes(const WorkerLaunch& launch);

//! A running worker as the bridge state holds it: the process (leader of its
//! group), the writer of its standard input, and which start made it.
class WorkerProcess {
 public:
  WorkerProcess(pid_t pid, UniqueFd input, uint64_t start)
      : pid_(pid), input_(std::make_unique<InputWriter>(std::move(input))), start_(start) {}
  WorkerProcess(WorkerProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), input_(std::move(other.input_)), start_(other.start_) {}
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  //! Kills and reaps the process if that has not been done.
  ~WorkerProcess() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  uint64_t start() const { return start_; }
  bool has_input() const { return static_cast<bool>(input_); }

  //! Queues `data` for the worker's standard input without waiting for the
  //! worker to read it; `done` hears how the write ended. The error is the
  //! operating system's text of a write that failed earlier (a worker that
  //! has exited: "Broken pipe"), or the writer's own (InputWriter).
  morvane::Result<void> write_input(std::string data, WriteDone done);

  //! Ends the writer (lines not written whole fail with kWorkerStopped), then
  //! SIGKILL to the whole process group and waits for the process to end.
  //! Errors are ignored.
  //! The standard input stays open until the handle goes.
  void kill_and_reap();

 private:
  pid_t pid_;
  std::unique_ptr<InputWriter> input_;
  uint64_t start_;
};

}  // namespace shell::bridge::detail
