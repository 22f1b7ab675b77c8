// The worker executable that the shell carries, and its copy in the data
// directory that executable mode runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/result.h"

namespace shell::bridge::detail {

//! File name of the written-out worker inside the data directory.
inline constexpr const char* kWorkerFileName = "morvane_bridge";

//! The embedded worker executable; empty in a program that does not link the
//! worker's bytes (the core's own tests).
std::span<const std::byte> embedded_worker_executable();

//! Writes `bytes` to `dir`/morvane_bridge with mode 0755: a temporary file in
//! the same directory, renamed over the old one, so a copy that is still
//! running (from a worker that escaped its stop) is replaced, not rewritten
//! in place. A file that already holds exactly `bytes` is left in place and
//! only given mode 0755: the result is what a fresh write gives, without
//! writing the whole executable on every start. A copy this process wrote or
//! found identical before is not even read again while the file system
//! reports it unchanged (same file, size, mode, owner, links and time
//! stamps); bytes at the same address and of the same size are taken to be
//! the same bytes, as the program's own executable is. Errors: "Failed to
//! write bridge binary: ..." and "Failed to set binary permissions: ...".
morvane::Result<std::filesystem::path> write_worker_executable(const std::filesystem::path& dir,
                                                               std::span<const std::byte> bytes);

}  // namespace shell::bridge::detail
