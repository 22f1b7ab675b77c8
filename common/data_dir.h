// The one per-user application data directory that shell and worker share.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvane {

//! Application identifier; it also names the data directory.
inline constexpr std::string_view kAppIdentifier = "com.morvane.morvane";

//! Reads an environment variable; absent variables are std::nullopt.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
//! The process environment; an unset or empty HOME falls back to the
//! password database's home directory.
EnvLookup process_env();

//! Names the data directory itself: the shell sets it for the worker when it
//! was started with --data-dir, so that both use the same files.
inline constexpr const char* kDataDirVariable = "MORVANE_DATA_DIR";

//! $MORVANE_DATA_DIR when it is an absolute path, else
//! `$XDG_DATA_HOME/com.morvane.morvane` when XDG_DATA_HOME is an absolute
//! path, else `$HOME/.local/share/com.morvane.morvane`. Fails when HOME is
//! not an absolute path. Creates nothing.
Result<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env = process_env());

//! Creates `dir` and any missing parents with mode 0700 (a directory that
//! already exists is kept as it is). The error is the file system's text.
Result<void> create_private_dir(const std::filesystem::path& dir);

//! create_private_dir for the application data directory itself, which holds
//! the credentials and the database: when it is there already, is ours and
//! others may enter it, it is brought back to 0700. Its parents are left as
//! they are.
Result<void> create_app_data_dir(const std::filesystem::path& dir);

}  // namespace morvane
