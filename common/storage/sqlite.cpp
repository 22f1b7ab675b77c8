#include "common/storage/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace morvane::storage {

namespace {

constexpr mode_t kPrivateMode = 0600;

//! Brings an existing regular file of ours back to 0600 (links are not
//! followed). A missing file is fine.
Result<void> tighten(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Missing, or a link the user put there: left as it is.
    if (errno == ENOENT || errno == ELOOP) return {};
    return Failure{std::string(std::strerror(errno)) + ": " + path.string()};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Failure{std::string(std::strerror(errno)) + ": " + path.string()};
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) == kPrivateMode) return {};
  if (::fchmod(fd.get(), kPrivateMode) != 0) {
    return Failure{std::string(std::strerror(errno)) + ": " + path.string()};
  }
  return {};
}

}  // namespace

Result<void> prepare_private_database(const std::filesystem::path& file) {
  // O_EXCL: a file that is there already is only tightened below.
  UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
  if (!created && errno != EEXIST) return Failure{std::string(std::strerror(errno)) + ": " + file.string()};
  // The umask may have taken bits away, never added them; fchmod makes it exact.
  if (created && ::fchmod(created.get(), kPrivateMode) != 0) {
    return Failure{std::string(std::strerror(errno)) + ": " + file.string()};
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path path = file;
    path += suffix;
    if (auto tightened = tighten(path); !tightened) return tightened;
  }
  return {};
}

}  // namespace morvane::storage
