#include "shell/bridge/detail/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/fd_io.h"
#include "common/process.h"

namespace shell::bridge::detail {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

morvane::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return morvane::Failure{std::strerror(errno)};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}



}  // namespace

morvane::Result<SpawnedProcess> spawn_with_pipes(const WorkerLaunch& launch) {
  if (launch.argv.empty() || launch.argv.front().empty()) return morvane::Failure{"no program to run"};
  auto input = make_pipe();
  if (!input) return morvane::Failure{input.error()};
  auto output = make_pipe();
  if (!output) return morvane::Failure{output.error()};
  auto errors = make_pipe();
  if (!errors) return morvane::Failure{errors.error()};

  morvane::SpawnOptions options;
  options.argv = launch.argv;
  options.stdin_fd = input->read.get();
  options.stdout_fd = output->write.get();
  options.stderr_fd = errors->write.get();
  options.working_dir = launch.working_dir;
  options.env = launch.env;
  options.busy_retries = 5;
  auto spawned = morvane::spawn_process(options);
  if (!spawned) return morvane::Failure{spawned.error()};
  const pid_t pid = *spawned;
  return SpawnedProcess{pid, std::move(input->write), std::move(output->read), std::move(errors->read)};
}

morvane::Result<void> WorkerProcess::write_input(std::string data, WriteDone done) {
  if (!input_) return morvane::Failure{std::strerror(EBADF)};
  return input_->enqueue(std::move(data), std::move(done));
}

void WorkerProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  // The writer first: its callers learn that the worker was stopped, not
  // that its pipe broke when it died.
  if (input_) input_->stop();
  ::kill(-pid_, SIGKILL);
  // Also the process itself, should it have left its group: the wait below
  // must not wait for ever.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace shell::bridge::detail
