// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace morvane::storage {

//! The whole content of `path`; the error is the operating system's text
//! ("No such file or directory", "Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace morvane::storage
