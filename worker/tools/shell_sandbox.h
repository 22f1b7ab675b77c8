// The walls around a bash-tool command that runs unasked. bubblewrap (`bwrap`)
// starts the judged argv, its program named by its absolute path, in walls
// that show only what was judged:
// - the system's program and library folders read-only (/usr, /bin, /sbin,
//   /lib*), /etc read-only with its secret files and every entry not
//   readable by all hidden (walked afresh for each call), empty private
//   /tmp, /run and /var/tmp, a fresh /dev and a /proc of the walls' own
//   processes (no program is shown the machine's);
// - read-only, each path the command names, reached one name at a time
//   without following links (each link on the way is read and followed by
//   the walls themselves, `..` taken from the folder reached), held open,
//   judged on what is open, and handed to bubblewrap open (--ro-bind-fd) at
//   the place it stands: a rename or a link made after judging changes
//   nothing. The way to it (the folders passed, the links followed) is made
//   inside the walls, so the program finds it where it looks, and a link
//   leads to what the walls show at its target, nothing else. What the
//   walls' own check finds (a secret place by where it stands, by a link on
//   the way or by identity, a socket, a device, a file with more than one
//   link, a key by its name or content) is not shown; a folder is shown with
//   what it must not show hidden inside (entries_to_hide_below, with the
//   same content checks); for a root worker, nothing that not everyone may
//   read. Hidden files read empty, hidden folders show empty;
// - no network, its own process view, a clean environment, its own session,
//   every capability dropped and no new privileges (root included), killed
//   with the worker;
// - a system-call filter: no new process (so the call is one program, and
//   its limits are the whole call's bound), no Unix socket, no System V
//   shared memory, queues or semaphores, no mount, namespace, tracing or
//   io_uring;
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

//! The most objects one walled call shows, each handed to the walls open;
//! past it, files are shown by the folders that hold them.
inline constexpr std::size_t kMaxWalledPaths = 160;
//! The most words a walled command may have: one with more asks.
inline constexpr std::size_t kMaxWalledWords = 4096;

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
