// Where the shell keeps its files.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "shell/platform/app.h"

namespace shell {

//! The application data directory, created (0700, with missing parents) when
//! absent, and brought back to 0700 when others may enter it. Errors: "Failed to get app data dir: <cause>" when it cannot be
//! named, "Failed to create app data directory: <cause>" when it cannot be
//! created.
morvane::Result<std::filesystem::path> get_app_data_dir(const platform::App& app);

//! Which credentials file to use, decided anew on every call.
//!
//! Development builds first look beside the working directory:
//! "../py-bridge/credentials.yaml" when it exists, or when the development
//! worker script "../py-bridge/worker.sh" exists; then "credentials.yaml" in
//! the data directory; then "../py-bridge/credentials.yaml". Release builds use
//! only the data directory and fail with "Failed to get app data dir: ..." when
//! it cannot be named. The path is always absolute: the development file is
//! resolved against the working directory (which the shell never changes).
morvane::Result<std::filesystem::path> get_credentials_path(const platform::App& app);

//! The same decision with its inputs spelled out (tests); `working_dir` is
//! absolute.
morvane::Result<std::filesystem::path> choose_credentials_path(
    bool development, const std::filesystem::path& working_dir,
    const morvane::Result<std::filesystem::path>& data_dir);

}  // namespace shell
