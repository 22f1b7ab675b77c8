// The shell's asynchronous runtime: the common pool of task threads.
#pragma once

#include "common/task_runner.h"

namespace shell::platform {

using morvane::TaskRunner;
using morvane::TaskRunnerOptions;

}  // namespace shell::platform
