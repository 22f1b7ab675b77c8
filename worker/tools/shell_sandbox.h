// The walls around a bash-tool command that runs unasked: bubblewrap
// (`bwrap`) starts the judged argv with the file system read-only, no
// network, its own process view (a fresh /proc; ps alone, which the gate
// lets run only in its table forms, sees the host's), the places that hold
// saved secrets hidden (places_to_hide: tmpfs over folders, /dev/null over
// files), a clean environment, its own session, killed with the worker, and
// limits on memory, CPU time, file size, open files and processes. Programs
// that need the network (dig, nslookup) keep it, walled otherwise.
//
// Where bubblewrap cannot start (not installed, user namespaces off), no
// command runs unasked: the gate asks instead.
//
// Thread: safe from any thread; a run blocks its thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::worker::tools {

//! The address space a walled program may use.
inline constexpr std::size_t kWalledMemoryBytes = 512ull * 1024 * 1024;

//! Whether walled runs can start on this machine: bubblewrap ran a program
//! with the walls once (tried once per process; a failure is tried again
//! after a minute).
bool sandbox_available();

//! Runs `argv` (program first) walled in `working_directory` (the worker's
//! own when empty) and answers the bash tool's result for `command` (the
//! text the model sent). A program that ends at its memory limit says so in
//! its `stderr`.
OrderedJson run_walled(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                       const std::string& working_directory, const std::string& command);

//! The bubblewrap command line that starts `argv` walled (for the bench and
//! the tests: what the walls are).
std::vector<std::string> walled_command_line(const std::vector<std::string>& argv,
                                             const std::string& working_directory);

//! "The program was stopped at its memory limit (512 MiB)."
std::string memory_limit_text();

}  // namespace morvane::worker::tools
