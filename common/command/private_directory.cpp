/*
 * Makes one fresh directory under the system's temporary directory and removes it, with its
 * contents, when its owner is destroyed. Moving hands the path over and leaves the source empty,
 * so exactly one owner removes it.
 */
#include "common/command/private_directory.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace morvane::command {

namespace fs = std::filesystem;

Result<PrivateDirectory> PrivateDirectory::create(std::string_view prefix) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return Failure{error.message()};
  // mkdtemp makes the directory with mode 0700.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Failure{std::strerror(errno)};
  return PrivateDirectory(fs::path(pattern));
}

// The source keeps an empty path, which the destructor's check below treats as nothing to remove.
PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateDirectory::~PrivateDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Result<fs::path> PrivateDirectory::write_file(std::string_view name, std::string_view content) const {
  const fs::path file = path_ / std::string(name);
  // O_EXCL fails if the name already exists; O_NOFOLLOW refuses a symbolic link there.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Failure{std::strerror(errno)};
  // write_all answers 0 on success, else an error number.
  if (const int failed = write_all(fd.get(), content); failed != 0) return Failure{std::strerror(failed)};
  return file;
}

}  // namespace morvane::command
