/*
 * Checks paths before any file is touched. confine_image_path first refuses bad shapes by their
 * text alone. It then resolves symbolic links, through resolve_links, in both the data directory
 * and the joined path, and requires the result to lie strictly under the resolved data directory's
 * image folder, as tested by lies_within. confine_to_folders does the same for an absolute path
 * against a list of folders. Only link status and targets are read, so paths whose last parts do
 * not exist yet still pass.
 */
#include "common/storage/image_paths.h"

#include <deque>
#include <string>
#include <system_error>

namespace morvane {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` itself or lies below it; both are normal,
// absolute paths.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Walks both paths in step, and inner may be longer. Example: outer /d/image_uploads and inner
  // /d/image_uploads/a.png match on every outer part, while inner /d/image_uploads2 fails at the
  // last part, since parts compare whole, not as text prefixes.
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (outer_it->empty()) continue;  // a trailing separator
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

// Resolves every symbolic link in the absolute path `path`, including links
// whose targets do not exist (std::filesystem::weakly_canonical would stop
// following those). Missing components are kept as they are.
Result<fs::path> resolve_links(const fs::path& path) {
  constexpr int kMaxLinkHops = 40;
  // Holds the parts still to visit. A link's target parts are pushed at its front, so they are
  // walked before the rest of the original path.
  std::deque<fs::path> pending(path.begin(), path.end());
  fs::path resolved = path.root_path();
  pending.pop_front();  // the root itself
  int hops = 0;
  while (!pending.empty()) {
    const fs::path component = pending.front();
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    // Steps up from the resolved prefix, so '..' after a link leads to the parent of the link's
    // target, not of the link.
    if (component == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / component;
    std::error_code error;
    // A missing part, or any status error, counts as no link and is kept literally.
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      resolved = next;
      continue;
    }
    if (++hops > kMaxLinkHops) return Failure{"too many levels of symbolic links"};
    const fs::path target = fs::read_symlink(next, error);
    if (error) return Failure{error.message()};
    const fs::path target_rest = target.relative_path();
    // A relative target is read from the link's own directory, which `resolved` still is. Example:
    // /d/img linking to ../x queues '..' and 'x', giving /x.
    for (auto it = target_rest.end(); it != target_rest.begin();) pending.push_front(*--it);
    if (target.is_absolute()) resolved = target.root_path();
  }
  return resolved;
}

}  // namespace

Result<fs::path> confine_image_path(const fs::path& data_dir, std::string_view relative) {
  const std::string quoted = "'" + std::string(relative) + "'";
  if (relative.empty()) return Failure{"Image path is empty"};
  if (relative.find('\0') != std::string_view::npos) return Failure{"Image path holds a NUL character: " + quoted};
  if (relative.front() == '/') return Failure{"Image path must be relative to the data directory: " + quoted};

  const fs::path given{std::string(relative)};
  int component_count = 0;
  for (const auto& component : given) {
    const std::string& part = component.native();
    if (part == "." || part == "..") return Failure{"Image path must not hold '.' or '..': " + quoted};
    // The first part must name the image folder exactly, so 'image_uploads2/a.png' fails here.
    if (component_count == 0 && part != kImageUploadsDir) {
      return Failure{"Image path must lie under " + std::string(kImageUploadsDir) + "/: " + quoted};
    }
    if (!part.empty()) ++component_count;
  }
  // Empty parts from a trailing separator are not counted, so 'image_uploads' and 'image_uploads/'
  // both hold one part and are refused.
  if (component_count < 2 || !given.has_filename()) {
    return Failure{"Image path must name a file under " + std::string(kImageUploadsDir) + "/: " + quoted};
  }

  // Links are resolved on the absolute forms: the folder must stay where the
  // data directory says, and the file must stay inside the folder.
  std::error_code error;
  const fs::path base = fs::absolute(data_dir, error);
  if (error) return Failure{"Image path cannot be checked: " + error.message()};
  Result<fs::path> real_base = resolve_links(base);
  if (!real_base) return Failure{"Image path cannot be checked: " + real_base.error()};
  Result<fs::path> real_file = resolve_links(base / given);
  if (!real_file) return Failure{"Image path cannot be checked: " + real_file.error()};
  // The folder name is appended unresolved. When the image folder is itself a link to elsewhere,
  // the resolved file falls outside it and is refused.
  const fs::path real_folder = *real_base / kImageUploadsDir;
  if (*real_file == real_folder || !lies_within(*real_file, real_folder)) {
    return Failure{"Image path leaves the " + std::string(kImageUploadsDir) + " folder: " + quoted};
  }
  return (base / given).lexically_normal();
}

Result<fs::path> confine_to_folders(const std::vector<fs::path>& folders, std::string_view path) {
  const std::string quoted = "'" + std::string(path) + "'";
  if (path.empty()) return Failure{"File path is empty"};
  if (path.find('\0') != std::string_view::npos) return Failure{"File path holds a NUL character: " + quoted};
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return Failure{"File path must be absolute: " + quoted};
  Result<fs::path> real_file = resolve_links(given);
  if (!real_file) return Failure{"File path cannot be checked: " + real_file.error()};
  for (const auto& folder : folders) {
    // Relative folders, and folders whose links cannot be resolved, are skipped rather than
    // failing the call.
    if (!folder.is_absolute()) continue;
    Result<fs::path> real_folder = resolve_links(folder.lexically_normal());
    if (!real_folder) continue;
    fs::path inside = real_folder->lexically_normal();
    // lexically_normal keeps a trailing separator, which would add an empty part. Dropping it lets
    // the comparison with the folder itself work.
    if (!inside.has_filename()) inside = inside.parent_path();  // a trailing separator
    if (*real_file != inside && lies_within(*real_file, inside)) return *real_file;
  }
  return Failure{"File path lies outside the folders files may be taken from: " + quoted};
}

}  // namespace morvane
