// Child processes started from an argv, never through a command shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace morvane {

//! Starts `argv[0]` (looked up on PATH) with `argv` in its own process group.
//! Standard input is /dev/null; descriptors above 2 are not inherited.
Result<pid_t> spawn_process(const std::vector<std::string>& argv);

//! Waits for `pid` and answers its exit status (128 + signal when killed).
Result<int> wait_process(pid_t pid);

}  // namespace morvane
