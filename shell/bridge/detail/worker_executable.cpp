#include "shell/bridge/detail/worker_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// Defined by the morvane_worker_blob library (an assembler .incbin). Weak, so
// that programs without it link and see no bytes.
extern "C" {
extern const unsigned char morvane_worker_blob[] __attribute__((weak));
extern const unsigned char morvane_worker_blob_end[] __attribute__((weak));
}

namespace shell::bridge::detail {

std::span<const std::byte> embedded_worker_executable() {
  if (morvane_worker_blob == nullptr || morvane_worker_blob_end == nullptr) return {};
  auto* begin = reinterpret_cast<const std::byte*>(morvane_worker_blob);
  auto* end = reinterpret_cast<const std::byte*>(morvane_worker_blob_end);
  return {begin, static_cast<size_t>(end - begin)};
}

morvane::Result<std::filesystem::path> write_worker_executable(const std::filesystem::path& dir,
                                                               std::span<const std::byte> bytes) {
  const std::filesystem::path path = dir / kWorkerFileName;
  if (bytes.empty()) return morvane::Failure{"Failed to write bridge binary: this build carries no worker executable"};

  std::string temporary = (dir / (std::string(".") + kWorkerFileName + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return morvane::Failure{std::string("Failed to write bridge binary: ") + std::strerror(errno)};

  std::string failure;
  size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failure = std::string("Failed to write bridge binary: ") + std::strerror(written < 0 ? errno : EIO);
      break;
    }
    offset += static_cast<size_t>(written);
  }
  if (failure.empty() && ::fchmod(fd, 0755) != 0) {
    failure = std::string("Failed to set binary permissions: ") + std::strerror(errno);
  }
  if (::close(fd) != 0 && failure.empty()) failure = std::string("Failed to write bridge binary: ") + std::strerror(errno);
  if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = std::string("Failed to write bridge binary: ") + std::strerror(errno);
  }
  if (!failure.empty()) {
    ::unlink(temporary.c_str());
    return morvane::Failure{failure};
  }
  return path;
}

}  // namespace shell::bridge::detail
