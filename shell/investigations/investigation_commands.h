// The interface's way to the investigation store: seven commands that forward
// to the worker methods of the same names and return the worker's result
// unchanged. delete_investigation also removes the investigation's image
// files once the worker has removed its rows.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"
#include "shell/platform/registry.h"

namespace shell::investigations {

//! Registers create_investigation, get_investigation,
//! get_investigation_conversation, get_investigation_history,
//! save_investigation_conversation, update_investigation_metadata and
//! delete_investigation (all async).
void register_investigations_commands(platform::CommandRegistry& registry);

//! What the image clean-up after a deletion did.
struct ImageCleanup {
  int deleted = 0;
  int failed = 0;
};

//! Removes, one after another, the files that `worker_result`["image_paths"]
//! lists, through the image store (which confines each path to image_uploads/
//! of `data_dir`); prints the progress and failure lines. A file already gone
//! counts as failed; items that are not text are skipped.
ImageCleanup remove_investigation_images(const std::filesystem::path& data_dir, const morvane::Json& worker_result);

}  // namespace shell::investigations
