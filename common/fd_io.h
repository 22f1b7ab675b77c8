// Whole reads and writes on a file descriptor, retried across EINTR and
// short transfers.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace morvane {

//! Writes all of `data` to `fd`; answers 0, or the errno of the write that
//! failed (EIO for a write that took nothing).
int write_all(int fd, std::string_view data);

//! Everything left to read from `fd` (until end of file); the error is the
//! operating system's text.
Result<std::string> read_all(int fd);

}  // namespace morvane
