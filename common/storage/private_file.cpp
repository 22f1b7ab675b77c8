#include "common/storage/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace morvane::storage {

std::optional<ReplaceFileFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                               const ReplaceFileOptions& options) {
  using Step = ReplaceFileFailure::Step;
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return ReplaceFileFailure{Step::Create, errno};

  std::optional<ReplaceFileFailure> failure;
  if (::fchmod(file.get(), options.mode) != 0) failure = ReplaceFileFailure{Step::SetMode, errno};
  if (!failure) {
    if (const int error = write_all(file.get(), content); error != 0) failure = ReplaceFileFailure{Step::Write, error};
  }
  if (!failure && options.sync && ::fsync(file.get()) != 0) failure = ReplaceFileFailure{Step::Write, errno};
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
