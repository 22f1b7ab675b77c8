#include "shell/credentials/credentials_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/data_dir.h"
#include "common/storage/yaml_json.h"

namespace shell::credentials {
namespace {

namespace fs = std::filesystem;

//! Held for every read-modify-write of a credentials file in this process.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

std::string errno_text(int error) { return std::strerror(error); }

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  //! Closes now and answers close's errno (0 on success).
  int close() {
    int error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return error;
  }

 private:
  int fd_;
};

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

//! The whole file. A file that others may read is brought to 0600 first.
morvane::Result<std::string> read_private_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return morvane::Failure{errno_text(errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return morvane::Failure{errno_text(errno)};
  if (S_ISDIR(info.st_mode)) return morvane::Failure{errno_text(EISDIR)};
  if (S_ISREG(info.st_mode) && (info.st_mode & 0177) != 0 && info.st_uid == ::geteuid()) {
    // Best effort: a file we cannot tighten is still read.
    (void)::fchmod(fd.get(), 0600);
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return morvane::Failure{errno_text(errno)};
    if (count == 0) break;
    content.append(buffer, static_cast<size_t>(count));
  }
  return content;
}

//! Writes `content` to `path` with mode 0600 through a temporary file in the
//! same directory that is flushed to disk and renamed over `path`. A link in
//! the file's place is replaced, not written through.
morvane::Result<void> write_private_file(const fs::path& path, std::string_view content) {
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return morvane::Failure{errno_text(errno)};

  int failure = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  size_t offset = 0;
  while (failure == 0 && offset < content.size()) {
    ssize_t count = ::write(fd.get(), content.data() + offset, content.size() - offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      failure = count < 0 ? errno : EIO;
      break;
    }
    offset += static_cast<size_t>(count);
  }
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  const int close_failure = fd.close();
  if (failure == 0) failure = close_failure;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return morvane::Failure{errno_text(failure)};
  }
  // Make the rename itself durable; a directory that cannot be synced is no failure.
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd.get() >= 0) (void)::fsync(directory_fd.get());
  return {};
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

morvane::Result<void> write_tree(const fs::path& path, const OrderedJson& tree) {
  auto text = morvane::storage::emit_yaml(tree);
  if (!text) return morvane::Failure{"Failed to serialize credentials to YAML: " + text.error()};
  auto written = write_private_file(path, *text);
  if (!written) return morvane::Failure{"Failed to write credentials.yaml: " + written.error()};
  return {};
}

}  // namespace

morvane::Result<void> store_entry(const fs::path& path, const std::string& id, const OrderedJson& entry) {
  std::lock_guard lock(file_lock());
  OrderedJson tree = OrderedJson::object();
  if (!file_exists(path)) {
    if (path.has_parent_path()) {
      auto created = morvane::create_private_dir(path.parent_path());
      if (!created) return morvane::Failure{"Failed to create credentials directory: " + created.error()};
    }
  } else {
    auto content = read_private_file(path);
    if (!content) return morvane::Failure{"Failed to read existing credentials.yaml: " + content.error()};
    auto parsed = morvane::storage::parse_yaml(*content);
    if (parsed && parsed->is_object()) {
      tree = std::move(*parsed);
    } else if (!blank(*content)) {
      // The save starts a fresh mapping; whatever the file held is kept aside.
      fs::path backup = path;
      backup += ".bak";
      auto kept = write_private_file(backup, *content);
      if (!kept) {
        return morvane::Failure{"Failed to write credentials.yaml: cannot keep the unreadable file as " +
                                backup.filename().string() + ": " + kept.error()};
      }
    }
  }
  tree.erase(id);
  tree[id] = entry;
  return write_tree(path, tree);
}

morvane::Result<std::optional<OrderedJson>> find_entry(const fs::path& path, const std::string& id) {
  if (!file_exists(path)) return std::optional<OrderedJson>();
  auto content = read_private_file(path);
  if (!content) return morvane::Failure{"Failed to read credentials.yaml: " + content.error()};
  auto parsed = morvane::storage::parse_yaml(*content);
  if (!parsed) return morvane::Failure{"Failed to parse credentials.yaml: " + parsed.error()};
  if (!parsed->is_object()) return std::optional<OrderedJson>();
  auto found = parsed->find(id);
  if (found == parsed->end()) return std::optional<OrderedJson>();
  return std::optional<OrderedJson>(std::move(*found));
}

morvane::Result<RemoveOutcome> remove_entry(const fs::path& path, const std::string& id) {
  std::lock_guard lock(file_lock());
  if (!file_exists(path)) return RemoveOutcome::NoFile;
  auto content = read_private_file(path);
  if (!content) return morvane::Failure{"Failed to read credentials.yaml: " + content.error()};
  auto parsed = morvane::storage::parse_yaml(*content);
  if (!parsed) return morvane::Failure{"Failed to parse credentials.yaml: " + parsed.error()};
  if (parsed->is_object()) parsed->erase(id);
  auto written = write_tree(path, *parsed);
  if (!written) return morvane::Failure{written.error()};
  return RemoveOutcome::Removed;
}

}  // namespace shell::credentials
