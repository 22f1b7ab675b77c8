/*
 * Decides where the shell's files live. get_app_data_dir names the data directory through App and
 * then creates it. get_credentials_path gathers the build flag, the working directory and the
 * data-directory result, and passes them to choose_credentials_path, which tests can also call
 * directly with fixed inputs.
 */
#include "shell/platform/app_dirs.h"

#include <system_error>

namespace shell {

namespace fs = std::filesystem;

morvane::Result<fs::path> get_app_data_dir(const platform::App& app) {
  auto dir = app.resolve_data_dir();
  if (!dir) return morvane::Failure{"Failed to get app data dir: " + dir.error()};
  auto created = morvane::create_app_data_dir(*dir);
  if (!created) return morvane::Failure{"Failed to create app data directory: " + created.error()};
  return *dir;
}

morvane::Result<fs::path> choose_credentials_path(bool development, const fs::path& working_dir,
                                                  const morvane::Result<fs::path>& data_dir) {
  // Absolute, so that the file is the same whatever directory it is used
  // from (the worker runs in "../py-bridge"), and so that its directory can
  // be created.
  std::error_code error;
  fs::path development_file = fs::weakly_canonical(working_dir / ".." / "py-bridge" / "credentials.yaml", error);
  // When canonicalising fails, the lexically normalised join is used; it stays absolute as long as
  // working_dir is.
  if (error) development_file = (working_dir / ".." / "py-bridge" / "credentials.yaml").lexically_normal();
  if (development) {
    // Errors from exists count as "not there", so the choice falls through to the data directory.
    if (fs::exists(development_file, error)) return development_file;
    if (fs::exists(working_dir / ".." / "py-bridge" / "worker.sh", error)) return development_file;
  }
  if (data_dir) return *data_dir / "credentials.yaml";
  // A development build falls back to the development file even when the data directory cannot be
  // named; only a release build fails here.
  if (development) return development_file;
  return morvane::Failure{"Failed to get app data dir: " + data_dir.error()};
}

morvane::Result<fs::path> get_credentials_path(const platform::App& app) {
#ifdef MORVANE_DEVELOPMENT
  constexpr bool kDevelopment = true;
#else
  constexpr bool kDevelopment = false;
#endif
  std::error_code error;
  fs::path working_dir = fs::current_path(error);
  return choose_credentials_path(kDevelopment, working_dir, app.resolve_data_dir());
}

}  // namespace shell
