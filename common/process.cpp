/*
 * Starts child programs with posix_spawnp from an argv, never through a shell. spawn_process turns
 * the options into null-terminated argument and environment arrays, where the environment is the
 * parent's with overrides applied by environment_with. It queues the stream redirections, the
 * closing of every descriptor above 2 and an optional change of directory, then resets signals and
 * gives the child its own process group or session. wait_process reaps a child and turns its
 * status into one number.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace morvane {

namespace {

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

Result<pid_t> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) return Failure{"no program to run"};
  std::vector<char*> args;
  args.reserve(options.argv.size() + 1);
  // The arrays only borrow the texts in options.argv, which outlive the call.
  for (const auto& arg : options.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = environment_with(options.env);
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  // These pointers point into `environment`, which must stay alive until posix_spawnp has
  // returned.
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies; everything above 2 is closed.
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stderr_fd, 2);
  // File actions run in the order they were added, so the dup2 copies onto 0 to 2 are made before
  // their sources above 2 are closed.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  const std::string working_dir = options.working_dir.string();
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());

  // The shell and the worker ignore SIGPIPE and may handle SIGTERM and
  // SIGINT; their children must not inherit that.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // A group id of 0 makes the child's group id its own pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  pid_t pid = -1;
  int status = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), env.data());
  // With busy_retries 3 there are at most four attempts, with 20 ms between them.
  for (int attempt = 0; status == ETXTBSY && attempt < options.busy_retries; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), env.data());
  }
  // posix_spawnp returns the error number itself rather than setting errno.
  if (status != 0) return Failure{std::strerror(status)};
  return pid;
}

Result<pid_t> spawn_process(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  return spawn_process(options);
}

Result<int> wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal that interrupts the wait only restarts it; any other error ends it.
    if (errno != EINTR) return Failure{std::strerror(errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) answers 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // An entry without '=' counts as all name. A parent variable named in the overrides is dropped
    // here and comes back below with the new value.
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);
  return environment;
}

}  // namespace morvane
