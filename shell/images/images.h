// Images attached to conversations: plain files in the data directory's
// "image_uploads" folder, named everywhere else by their relative path
// "image_uploads/<file name>".
//
// Every path is confined to that folder (common/storage/image_paths.h):
// absolute paths, "." or ".." steps and symbolic links that lead out of the
// folder are refused before any file is touched.
//
// Each routine logs its steps on standard output and answers either its
// value or the error text the interface shows. Safe to call from several
// threads; nothing is locked, so two saves of one name at once leave one of
// the two contents.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/platform/registry.h"

namespace shell::images {

//! Writes `bytes` to image_uploads/`file_name` under `data_dir`, replacing any
//! file of that name and creating missing folders (sub-folders of the name
//! too). Answers "image_uploads/" + `file_name`. Errors: "Failed to create
//! image_uploads directory: ...", "Failed to create parent directory: ...",
//! "Failed to write image file: ...", or the confinement's refusal.
morvane::Result<std::string> save_image_file(const std::filesystem::path& data_dir, std::string_view file_name,
                                             std::string_view bytes);

//! The file's bytes as standard base64 text. `path` is a relative path
//! ("image_uploads/a.png") or a bare file name ("a.png"); one leading
//! "image_uploads/" is removed. Errors: "Image file not found: <full path>",
//! "Failed to read image file: ...", or the confinement's refusal.
morvane::Result<std::string> read_image_file(const std::filesystem::path& data_dir, std::string_view path);

//! Removes the file that `path` names (as for reading; a symbolic link is
//! removed, not its target). A missing file is not an error: it answers
//! "Image file not found: <full path>"; otherwise "Image deleted successfully:
//! <full path>". Errors: "Failed to delete image file: ...", or the
//! confinement's refusal.
morvane::Result<std::string> delete_image_file(const std::filesystem::path& data_dir, std::string_view path);

//! Registers the asynchronous commands save_image_file {path, data},
//! read_image_file {path} and delete_image_file {path}. Each first obtains the
//! data directory (shell::get_app_data_dir) and fails with its text.
void register_image_commands(platform::CommandRegistry& registry);

}  // namespace shell::images
