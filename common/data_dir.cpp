/*
 * Finds and creates the per-user data directory. process_env gives an environment lookup that
 * falls back to the password database for HOME. resolve_app_data_dir picks a path from any such
 * lookup without touching the disk. create_private_dir makes each missing component with mode
 * 0700, and create_app_data_dir then narrows the last directory's mode when it already existed
 * with wider permissions.
 */
#include "common/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace morvane {

namespace {

// Uses the reentrant getpwuid_r with a buffer sized by sysconf, or 16384 bytes when sysconf gives
// no bound (it answers -1). A missing entry, a lookup error or a home that is not absolute all
// yield nullopt.
std::optional<std::string> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
    // A process started without HOME still has a home in the password database.
    if (std::string_view(name) == "HOME") return home_from_passwd();
    // Only HOME treats empty as unset; any other empty variable comes back as an empty string, so
    // callers can still tell empty from absent.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env) {
  namespace fs = std::filesystem;
  // Each candidate must be absolute; a relative or empty value is skipped and the next rule tried,
  // e.g. MORVANE_DATA_DIR=data falls through to XDG_DATA_HOME.
  if (auto chosen = env(kDataDirVariable); chosen && !chosen->empty() && (*chosen)[0] == '/') {
    return fs::path(*chosen);
  }
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return fs::path(*xdg) / kAppIdentifier;
  }
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty() || (*home)[0] != '/') {
    return Failure{"no home directory could be found for the current user"};
  }
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (!dir.is_absolute()) return Failure{"the path is not absolute: " + dir.string()};
  // Walk down from the root so every component we create gets 0700, and report
  // the first component that is in the way.
  fs::path current;
  for (const auto& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    current /= part;
    // The root itself is never passed to mkdir.
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int error = errno;
    if (error == EEXIST) {
      struct stat info {};
      if (::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      return Failure{std::string(std::strerror(ENOTDIR)) + ": " + current.string()};
    }
    return Failure{std::string(std::strerror(error)) + ": " + current.string()};
  }
  return {};
}

Result<void> create_app_data_dir(const std::filesystem::path& dir) {
  if (auto created = create_private_dir(dir); !created) return created;
  struct stat info {};
  // lstat: a link in the directory's place is the user's, and left alone.
  if (::lstat(dir.c_str(), &info) != 0) return Failure{std::string(std::strerror(errno)) + ": " + dir.string()};
  // Only the owner's bits are kept, so mode 0755 becomes 0700.
  if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) != 0) {
    if (::chmod(dir.c_str(), info.st_mode & 0700) != 0) {
      return Failure{std::string(std::strerror(errno)) + ": " + dir.string()};
    }
  }
  return {};
}

}  // namespace morvane
