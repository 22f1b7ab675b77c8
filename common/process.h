// Child processes started from an argv, never through a command shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace morvane {

struct SpawnOptions {
  //! argv[0] is looked up on PATH when it has no slash.
  std::vector<std::string> argv;
  //! Descriptors to become the child's 0, 1 and 2; -1 means /dev/null for
  //! standard input and the parent's own stream for the other two.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  //! Empty: the parent's working directory.
  std::filesystem::path working_dir;
  //! Set in the child's environment on top of the parent's own.
  std::vector<std::pair<std::string, std::string>> env;
  //! A session of its own (setsid) instead of a process group of its own.
  bool new_session = false;
  //! How often to retry a spawn that fails with ETXTBSY (a program file
  //! written a moment ago, still held open by another thread's child).
  int busy_retries = 0;
};

//! Starts the program. The child gets its own process group (or session),
//! SIGPIPE, SIGTERM and SIGINT at their defaults, no blocked signals, and no
//! descriptor above 2. The error is the system's text.
Result<pid_t> spawn_process(const SpawnOptions& options);

//! Starts `argv` with standard input from /dev/null and the parent's output.
Result<pid_t> spawn_process(const std::vector<std::string>& argv);

//! Waits for `pid` and answers its exit status (128 + signal when killed).
Result<int> wait_process(pid_t pid);

//! The process's environment with `overrides` replacing or adding variables,
//! as "NAME=value" texts for a child.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace morvane
