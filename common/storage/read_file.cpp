/*
 * Opens the file read-only and lets read_all turn the descriptor into the content or its error
 * text.
 */
#include "common/storage/read_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace morvane::storage {

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Failure{std::strerror(errno)};
  return read_all(file.get());
}

}  // namespace morvane::storage
