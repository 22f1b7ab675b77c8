/*
 * Keeps images as plain files under <data dir>/image_uploads. Every name goes through
 * resolve_in_folder, which refuses a leading slash and passes "image_uploads/" plus the name to
 * confine_image_path. Read and delete first drop one leading "image_uploads/", so both the path a
 * save answers and a bare name work. Save creates the folder and any sub-folders before write_file
 * writes the bytes. Read answers base64 text, and delete unlinks.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/console.h"
#include "common/data_dir.h"
#include "common/fd_io.h"
#include "common/storage/base64.h"
#include "common/storage/image_paths.h"
#include "common/storage/read_file.h"
#include "common/unique_fd.h"
#include "shell/images/images.h"

namespace shell::images {

namespace fs = std::filesystem;
using morvane::Failure;
using morvane::Result;

namespace {

constexpr std::string_view kFolderPrefix = "image_uploads/";

//! One line on standard output, written in one piece so that lines of
//! concurrent commands do not interleave.
void log_line(std::string_view text) { morvane::write_line(stdout, text); }

std::string errno_text(int error) { return std::strerror(error); }

//! The file that `name_in_folder` names inside the image_uploads folder, or
//! the refusal when it is absolute or leads out of the folder.
Result<fs::path> resolve_in_folder(const fs::path& data_dir, std::string_view name_in_folder) {
  // Checked on the raw name because the prefix added below would turn "/etc/x" into the relative
  // "image_uploads//etc/x".
  if (!name_in_folder.empty() && name_in_folder.front() == '/') {
    return Failure{"Image path must be relative to the image_uploads folder: '" + std::string(name_in_folder) + "'"};
  }
  return morvane::confine_image_path(data_dir, std::string(kFolderPrefix) + std::string(name_in_folder));
}

//! A relative path or a bare file name, with one leading "image_uploads/" removed.
std::string_view strip_folder_prefix(std::string_view path) {
  // Only one prefix is dropped: "image_uploads/image_uploads/a.png" becomes "image_uploads/a.png",
  // which then names a file in a sub-folder.
  if (path.starts_with(kFolderPrefix)) path.remove_prefix(kFolderPrefix.size());
  return path;
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC overwrites an existing file in place. Mode 0600 applies only when the file is created,
  // so an existing file keeps its mode.
  morvane::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return Failure{errno_text(errno)};
  if (const int error = morvane::write_all(file.get(), bytes); error != 0) return Failure{errno_text(error)};
  // close's result is checked because a write error can show up only at close.
  if (const int error = file.close(); error != 0) return Failure{errno_text(error)};
  return {};
}

// Any error counts as missing, so an unreachable file is reported as not found.
bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

Result<std::string> save_image_file(const fs::path& data_dir, std::string_view file_name, std::string_view bytes) {
  log_line("💾 Saving image file: " + std::string(file_name));

  std::error_code error;
  // A failure of fs::absolute is reported with the folder-creation text.
  const fs::path folder = fs::absolute(data_dir, error) / morvane::kImageUploadsDir;
  if (error) return Failure{"Failed to create image_uploads directory: " + error.message()};
  // The folder is created even when the name is then refused.
  if (auto created = morvane::create_private_dir(folder); !created) {
    return Failure{"Failed to create image_uploads directory: " + created.error()};
  }

  auto full_path = resolve_in_folder(data_dir, file_name);
  if (!full_path) return Failure{full_path.error()};
  log_line("   path: " + std::string(file_name));
  log_line("   folder: " + folder.string());
  log_line("   full path: " + full_path->string());

  // Creates the sub-folders a name holds; e.g. "shots/a.png" creates image_uploads/shots.
  if (auto created = morvane::create_private_dir(full_path->parent_path()); !created) {
    return Failure{"Failed to create parent directory: " + created.error()};
  }
  if (auto written = write_file(*full_path, bytes); !written) {
    return Failure{"Failed to write image file: " + written.error()};
  }
  log_line("✅ Image saved to: " + full_path->string());
  // Built from the name as given, not from the resolved path: "shots/a.png" answers
  // "image_uploads/shots/a.png".
  return std::string(kFolderPrefix) + std::string(file_name);
}

Result<std::string> read_image_file(const fs::path& data_dir, std::string_view path) {
  log_line("📖 Reading image file: " + std::string(path));
  auto full_path = resolve_in_folder(data_dir, strip_folder_prefix(path));
  if (!full_path) return Failure{full_path.error()};
  // The existence check gives missing files their own text instead of a read error.
  if (!path_exists(*full_path)) return Failure{"Image file not found: " + full_path->string()};

  auto content = morvane::storage::read_file(*full_path);
  if (!content) return Failure{"Failed to read image file: " + content.error()};
  // The whole file is held in memory and then encoded.
  std::string encoded = morvane::base64_encode(*content);
  log_line("✅ Image read successfully: " + full_path->string() + " (" + std::to_string(content->size()) + " bytes)");
  return encoded;
}

Result<std::string> delete_image_file(const fs::path& data_dir, std::string_view path) {
  log_line("🗑️ Deleting image file: " + std::string(path));
  auto full_path = resolve_in_folder(data_dir, strip_folder_prefix(path));
  if (!full_path) return Failure{full_path.error()};
  // A missing file answers a success text, so deleting the same image twice never fails.
  if (!path_exists(*full_path)) {
    log_line("⚠️ Image file not found: " + full_path->string());
    return "Image file not found: " + full_path->string();
  }
  // unlink, not remove: a directory at the path is an error, not emptied away.
  if (::unlink(full_path->c_str()) != 0) return Failure{"Failed to delete image file: " + errno_text(errno)};
  log_line("✅ Image deleted: " + full_path->string());
  return "Image deleted successfully: " + full_path->string();
}

}  // namespace shell::images
