/*
 * Reads and rewrites the YAML credentials file behind the commands. store_entry and remove_entry
 * hold the process-wide file_lock across the whole change. Each reads the file through
 * read_private_file, edits the parsed mapping, and writes it back through write_tree, which emits
 * YAML and replaces the file with a synced 0600 copy. find_entry reads the same way but takes no
 * lock. remove_stale_temporary_files deletes leftover temporary files named after the credentials
 * file or its backup.
 */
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
#include "common/fd_io.h"
#include "common/storage/private_file.h"
#include "common/storage/yaml_json.h"
#include "common/unique_fd.h"

namespace shell::credentials {
namespace {

namespace fs = std::filesystem;

//! Held for every read-modify-write of a credentials file in this process.
std::mutex& file_lock() {
  // A function-local static: built on first use and shared by every caller in this process. As a
  // std::mutex, it does not exclude other processes.
  static std::mutex lock;
  return lock;
}

std::string errno_text(int error) { return std::strerror(error); }

// Any error, such as a directory that cannot be searched, reads as "does not exist".
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

//! The whole file. A file that others may read is brought to 0600 first.
morvane::Result<std::string> read_private_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process.
  morvane::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return morvane::Failure{errno_text(errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return morvane::Failure{errno_text(errno)};
  // Opening a directory read-only can succeed on POSIX, so a directory is refused here with
  // EISDIR's text.
  if (S_ISDIR(info.st_mode)) return morvane::Failure{errno_text(EISDIR)};
  // Only regular files owned by the effective user with any bit of mask 0177 set are tightened;
  // that mask covers owner execute too. For example, 0644 becomes 0600, while 0600 and 0400 are
  // left as they are.
  if (S_ISREG(info.st_mode) && (info.st_mode & 0177) != 0 && info.st_uid == ::geteuid()) {
    // Best effort: a file we cannot tighten is still read.
    (void)::fchmod(fd.get(), 0600);
  }
  return morvane::read_all(fd.get());
}

//! Writes `content` to `path` with mode 0600 through a temporary file in the
//! same directory that is flushed to disk and renamed over `path`. A link in
//! the file's place is replaced, not written through.
morvane::Result<void> write_private_file(const fs::path& path, std::string_view content) {
  // replace_file's failure carries an errno value, which is turned into its text.
  auto failure = morvane::storage::replace_file(path, content, {.mode = 0600, .sync = true});
  if (failure) return morvane::Failure{errno_text(failure->error)};
  return {};
}

// True for empty text too, so an empty or whitespace-only file is replaced without a backup.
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

//! ".<name>." followed by the six characters of a temporary file's name.
bool is_temporary_of(std::string_view candidate, const std::string& name) {
  // For name "credentials.yaml", ".credentials.yaml.a1B2c3" matches. ".credentials.yaml.a1B2c"
  // (five characters) and ".credentials.yaml.a1-2c3" (a dash) do not.
  const std::string prefix = "." + name + ".";
  if (candidate.size() != prefix.size() + 6 || !candidate.starts_with(prefix)) return false;
  return std::all_of(candidate.begin() + prefix.size(), candidate.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

size_t remove_stale_temporary_files(const fs::path& path) {
  // A bare file name has no parent path, so no directory is scanned.
  if (!path.has_parent_path()) return 0;
  const std::string name = path.filename().string();
  std::error_code error;
  fs::directory_iterator entries(path.parent_path(), error);
  // A directory that cannot be opened removes nothing.
  if (error) return 0;
  size_t removed = 0;
  for (const auto& entry : entries) {
    const std::string candidate = entry.path().filename().string();
    if (!is_temporary_of(candidate, name) && !is_temporary_of(candidate, name + ".bak")) continue;
    struct stat info {};
    // lstat, not stat: a symbolic link is seen as a link and fails the regular-file test rather
    // than being followed.
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    // Only the user's own regular files are unlinked; a failed unlink is skipped and not counted.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

// The lock spans read, parse and write, so two saves in this process cannot both read the old
// mapping and drop each other's entry.
morvane::Result<void> store_entry(const fs::path& path, const std::string& id, const OrderedJson& entry) {
  std::lock_guard lock(file_lock());
  OrderedJson tree = OrderedJson::object();
  // A missing file is not read; its directory is created so that the replacement has somewhere to
  // go.
  if (!file_exists(path)) {
    if (path.has_parent_path()) {
      auto created = morvane::create_private_dir(path.parent_path());
      if (!created) return morvane::Failure{"Failed to create credentials directory: " + created.error()};
    }
  } else {
    auto content = read_private_file(path);
    if (!content) return morvane::Failure{"Failed to read existing credentials.yaml: " + content.error()};
    auto parsed = morvane::storage::parse_yaml(*content);
    // A parse error and a parsed non-mapping, such as a bare list or string, are handled alike.
    if (parsed && parsed->is_object()) {
      tree = std::move(*parsed);
    } else if (!blank(*content)) {
      // The save starts a fresh mapping; whatever the file held is kept aside.
      fs::path backup = path;
      backup += ".bak";
      // The backup is written before the original is replaced, and a failed backup aborts the
      // save. Unparsable content is therefore never overwritten without a copy. An earlier backup
      // is replaced.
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
  // Unlike in store_entry, unparsable content is an error here, not a fresh start.
  if (!parsed) return morvane::Failure{"Failed to parse credentials.yaml: " + parsed.error()};
  if (!parsed->is_object()) return std::optional<OrderedJson>();
  auto found = parsed->find(id);
  if (found == parsed->end()) return std::optional<OrderedJson>();
  return std::optional<OrderedJson>(std::move(*found));
}

morvane::Result<RemoveOutcome> remove_entry(const fs::path& path, const std::string& id) {
  std::lock_guard lock(file_lock());
  // NoFile is a success value; no file or directory is created.
  if (!file_exists(path)) return RemoveOutcome::NoFile;
  auto content = read_private_file(path);
  if (!content) return morvane::Failure{"Failed to read credentials.yaml: " + content.error()};
  auto parsed = morvane::storage::parse_yaml(*content);
  // Unparsable content fails the delete and leaves the file as it was; no backup is made on this
  // path.
  if (!parsed) return morvane::Failure{"Failed to parse credentials.yaml: " + parsed.error()};
  // A parsed non-mapping keeps its content but is still written back as freshly emitted YAML. An
  // id that had no entry still leads to a rewrite and to Removed.
  if (parsed->is_object()) parsed->erase(id);
  auto written = write_tree(path, *parsed);
  if (!written) return morvane::Failure{written.error()};
  return RemoveOutcome::Removed;
}

}  // namespace shell::credentials
