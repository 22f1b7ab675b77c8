#include "shell/bridge/detail/worker_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/storage/private_file.h"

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

namespace {

//! What the file system says of one file: a change of its bytes, mode,
//! owner or links, or another file in its place, changes at least one field
//! (a change sets the status-change time).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  uid_t owner = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileIdentity> of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{info.st_dev,   info.st_ino,   info.st_size, info.st_mode,
                        info.st_nlink, info.st_uid,   info.st_mtim, info.st_ctim};
  }

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size && mode == other.mode &&
           links == other.links && owner == other.owner && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

//! The copy this process last wrote or found identical to the bytes it
//! carries: a start that finds it unchanged runs it without reading its
//! megabytes again.
struct VerifiedCopy {
  std::mutex mutex;
  std::filesystem::path path;
  const std::byte* bytes = nullptr;
  std::size_t size = 0;
  std::optional<FileIdentity> identity;
};

VerifiedCopy& verified_copy() {
  static VerifiedCopy copy;
  return copy;
}

//! Whether `identity` may stand for the bytes just checked: only when its
//! last change is older than the file system clock's current tick. A change
//! within the same tick as the check could keep every time stamp, so such a
//! copy is read again at the next start.
bool settled(const FileIdentity& identity) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  return identity.changed.tv_sec < now.tv_sec ||
         (identity.changed.tv_sec == now.tv_sec && identity.changed.tv_nsec < now.tv_nsec);
}

}  // namespace

morvane::Result<std::filesystem::path> write_worker_executable(const std::filesystem::path& dir,
                                                               std::span<const std::byte> bytes) {
  const std::filesystem::path path = dir / kWorkerFileName;
  if (bytes.empty()) return morvane::Failure{"Failed to write bridge binary: this build carries no worker executable"};

  VerifiedCopy& verified = verified_copy();
  std::lock_guard lock(verified.mutex);
  const bool same_bytes = verified.bytes == bytes.data() && verified.size == bytes.size();
  if (same_bytes && verified.path == path && verified.identity && verified.identity == FileIdentity::of(path)) {
    return path;
  }
  verified.identity.reset();

  using Step = morvane::storage::ReplaceFileFailure::Step;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto failure = morvane::storage::replace_file(path, content, {.mode = 0755, .keep_identical = true});
  if (failure) {
    const char* prefix = failure->step == Step::SetMode ? "Failed to set binary permissions: "
                                                        : "Failed to write bridge binary: ";
    return morvane::Failure{prefix + std::string(std::strerror(failure->error))};
  }
  // What a check of the copy left: a private file of mode 0755 and one name.
  if (auto identity = FileIdentity::of(path);
      identity && (identity->mode & 07777) == 0755 && identity->links == 1 && identity->owner == ::geteuid() &&
      settled(*identity)) {
    verified.path = path;
    verified.bytes = bytes.data();
    verified.size = bytes.size();
    verified.identity = identity;
  }
  return path;
}

}  // namespace shell::bridge::detail
