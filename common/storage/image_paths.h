// Image files live in one folder of the data directory; every path that comes
// from stored records or from the interface is checked here before a file is
// read, written or removed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvane {

//! The folder of the data directory that holds uploaded images.
inline constexpr std::string_view kImageUploadsDir = "image_uploads";

//! Resolves `relative`, a path relative to `data_dir` such as
//! "image_uploads/ab12.png", to the file it names inside `data_dir`/image_uploads.
//!
//! Fails (with a text that quotes the path) when the path is empty, absolute,
//! holds a NUL, a "." or ".." component, does not start with "image_uploads/",
//! names the folder itself, or when symbolic links on the way (the folder, a
//! subfolder or the file itself) lead outside the folder. A path whose file does
//! not exist yet is accepted when it passes these checks.
//!
//! The result is `data_dir` / `relative` (no link resolved), so removing it
//! removes a link rather than its target. Touches the file system only to read
//! links; thread-safe.
Result<std::filesystem::path> confine_image_path(const std::filesystem::path& data_dir, std::string_view relative);

//! The real path of `path`, an absolute path, when that file, with every
//! symbolic link on the way resolved, lies below one of `folders` (each
//! resolved as well) and is not the folder itself. Fails with a text that
//! quotes the path when it is empty, relative, holds a NUL, or leads
//! anywhere else. Only reads links; the file need not exist.
Result<std::filesystem::path> confine_to_folders(const std::vector<std::filesystem::path>& folders,
                                                 std::string_view path);

}  // namespace morvane
