// The walls around a bash-tool command that runs unasked. bubblewrap (`bwrap`)
// starts the judged argv, its program named by its absolute path, in walls
// that show only what was judged:
// - the system's program and library folders read-only (/usr, /bin, /sbin,
//   /lib*), /etc read-only with its secret files and every entry not
//   readable by all hidden, empty private /tmp, /run and /var/tmp, a fresh
//   /dev and /proc (ps alone, in the forms the gate lets run, sees the
//   host's);
// - read-only, each path the command names that the walls' own check lets
//   through (a secret place, a socket, a device or a file with more than one
//   link never is): a file, or a folder with what it must not see hidden
//   inside (entries_to_hide_below), and the working directory where the
//   program reads it by default;
// - no network, its own process view, a clean environment, its own session,
//   every capability dropped and no new privileges (root included), killed
//   with the worker;
// - a system-call filter: no new process (so the call is one program, and
//   its limits are the whole call's bound), no Unix socket, no mount,
//   namespace, tracing or io_uring;
// - limits on memory (address space), CPU time, file size (no file is
//   written) and open files.
//
// Where bubblewrap cannot start (not installed, user namespaces off), no
// command runs unasked: the gate asks instead, and says why.
//
// Thread: safe from any thread; a run blocks its thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command/system_programs.h"
#include "worker/json_encoding.h"

namespace morvane::worker::tools {

//! The address space of the one program of a walled call: the whole call's
//! memory bound.
inline constexpr std::size_t kWalledMemoryBytes = 512ull * 1024 * 1024;

//! Where the gate and the walls look a program up: the system's folders,
//! never the working directory nor the worker's PATH (the one lookup every
//! program the worker starts goes through).
using command::kSystemProgramPath;
using command::system_program;

//! Whether walled runs can start on this machine: bubblewrap ran a program
//! with the walls once (tried once per process; a failure is tried again
//! after a minute).
bool sandbox_available();

//! Why walled runs cannot start ("" when they can): bubblewrap's own words.
std::string sandbox_failure();

//! Runs `argv` (its program an absolute path, first) walled in
//! `working_directory` (the worker's own when empty) and answers the bash
//! tool's result for `command` (the text the model sent). A program that
//! ends at its memory limit says so in its `stderr`; what the walls changed
//! in the answer (paths left out or hidden, owners shown as nobody) is said
//! in `note`. Walls that fail to start answer a failure of their own, never
//! an exit status of the program.
OrderedJson run_walled(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                       const std::string& working_directory, const std::string& command);

//! The bubblewrap command line that starts `argv` walled, as run_walled
//! starts it (for the bench and the tests: what the walls are).
std::vector<std::string> walled_command_line(const std::vector<std::string>& argv,
                                             const std::string& working_directory);

//! "The program was stopped at its memory limit (512 MiB)."
std::string memory_limit_text();

}  // namespace morvane::worker::tools
