// Replacing a whole file at once: the content goes to a temporary file in the
// same directory, which is then renamed over the target. A reader never sees
// a partial file, and a link in the target's place is replaced, not written
// through.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvane::storage {

struct ReplaceFileOptions {
  //! Mode of the new file, whatever the umask.
  mode_t mode = 0600;
  //! Flush the content to disk before the rename, and the directory after it
  //! (a directory that cannot be flushed is no failure).
  bool sync = false;
  //! Leave the file in place when it already holds exactly `content` as a
  //! regular file of this user with no other name; only its mode is set then.
  //! Anything else (a link, another size or content, a file that cannot be
  //! read) is replaced as usual.
  bool keep_identical = false;
};

//! Where a replacement failed; the callers compose their error texts from it.
struct ReplaceFileFailure {
  enum class Step {
    Create,   // the temporary file could not be made
    SetMode,  // its mode could not be set
    Write,    // writing, flushing, closing or renaming it failed
  };
  Step step;
  int error;  // errno
};

//! Writes `content` to `path` as described above; nullopt on success. On
//! failure the temporary file is removed and `path` is left as it was.
std::optional<ReplaceFileFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                               const ReplaceFileOptions& options = {});

}  // namespace morvane::storage
