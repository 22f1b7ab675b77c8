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

extern char** environ;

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

// The shell's environment with `overrides` replacing or adding variables.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') replaced = true;
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

morvane::Result<SpawnedProcess> spawn_with_pipes(const SpawnSpec& spec) {
  if (spec.argv.empty() || spec.argv.front().empty()) return morvane::Failure{"no program to run"};
  auto input = make_pipe();
  if (!input) return morvane::Failure{input.error()};
  auto output = make_pipe();
  if (!output) return morvane::Failure{output.error()};
  auto errors = make_pipe();
  if (!errors) return morvane::Failure{errors.error()};

  std::vector<char*> args;
  for (const auto& arg : spec.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = child_environment(spec.env);
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies (also when a pipe end already
  // has the target number); everything else is closed in the child.
  posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, output->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::string working_dir = spec.working_dir.string();
  posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());

  // The shell ignores SIGPIPE; the worker must not inherit that. Nor the
  // calling thread's signal mask.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int status = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), env.data());
  // A program file written a moment ago can be busy briefly: another
  // thread's child may hold a copy of its descriptor until that child's exec.
  for (int attempt = 0; status == ETXTBSY && attempt < 5; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), env.data());
  }
  if (status != 0) return morvane::Failure{std::strerror(status)};
  return SpawnedProcess{pid, std::move(input->write), std::move(output->read), std::move(errors->read)};
}

morvane::Result<void> WorkerProcess::write_input(std::string_view data) {
  if (!input_) return morvane::Failure{std::strerror(EBADF)};
  if (const int error = morvane::write_all(input_.get(), data); error != 0) {
    return morvane::Failure{std::strerror(error)};
  }
  return {};
}

void WorkerProcess::kill_and_reap() {
  if (pid_ <= 0) return;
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
