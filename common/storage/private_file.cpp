/*
 * Replaces files all at once. replace_file writes the content to a fresh temporary file beside the
 * target, sets its mode, optionally flushes it, and renames it over the target; on any failure it
 * removes the temporary. With keep_identical it first asks keep_identical_file whether the current
 * file already matches byte for byte, and then only adjusts the mode.
 */
#include "common/storage/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace morvane::storage {

namespace {

//! True when `path` is a regular file of this user with a single name that
//! holds exactly `content`; its mode is then set to `mode`.
bool keep_identical_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // O_NOFOLLOW makes opening a link fail, so a link never counts as identical.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != ::geteuid() || static_cast<uint64_t>(info.st_size) != content.size()) {
    return false;
  }
  // Compares in slices of at most 1 MiB so the buffer stays small. Empty content skips the loop
  // and matches an empty file.
  constexpr size_t kChunk = size_t{1} << 20;
  std::string buffer(std::min(kChunk, content.size()), '\0');
  size_t offset = 0;
  while (offset < content.size()) {
    const size_t wanted = std::min(buffer.size(), content.size() - offset);
    const ssize_t got = ::pread(file.get(), buffer.data(), wanted, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes read means the file is shorter than fstat said, so it is treated as different.
    if (got <= 0) return false;
    if (content.compare(offset, static_cast<size_t>(got), buffer.data(), static_cast<size_t>(got)) != 0) return false;
    offset += static_cast<size_t>(got);
  }
  return (info.st_mode & 07777) == mode || ::fchmod(file.get(), mode) == 0;
}

}  // namespace

std::optional<ReplaceFileFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                               const ReplaceFileOptions& options) {
  using Step = ReplaceFileFailure::Step;
  if (options.keep_identical && keep_identical_file(path, content, options.mode)) return std::nullopt;
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary lives in the target's directory so the rename stays on one file system. mkostemp
  // fills in the XXXXXX in place, which is why `temporary` is passed as mutable data.
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return ReplaceFileFailure{Step::Create, errno};

  std::optional<ReplaceFileFailure> failure;
  // mkostemp creates the file with mode 0600; fchmod then sets the requested mode exactly.
  if (::fchmod(file.get(), options.mode) != 0) failure = ReplaceFileFailure{Step::SetMode, errno};
  if (!failure) {
    if (const int error = write_all(file.get(), content); error != 0) failure = ReplaceFileFailure{Step::Write, error};
  }
  if (!failure && options.sync && ::fsync(file.get()) != 0) failure = ReplaceFileFailure{Step::Write, errno};
  // The descriptor is closed on every path before the rename or unlink, and only the first failure
  // is reported.
  const int close_error = file.close();
  if (!failure && close_error != 0) failure = ReplaceFileFailure{Step::Write, close_error};
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = ReplaceFileFailure{Step::Write, errno};
  if (failure) {
    ::unlink(temporary.c_str());
    return failure;
  }
  if (options.sync) {
    // Makes the rename itself durable.
    UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_fd) (void)::fsync(directory_fd.get());
  }
  return std::nullopt;
}

}  // namespace morvane::storage
