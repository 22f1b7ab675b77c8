// The parts of the platform command table that live in their own files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/platform/registry.h"

namespace shell::platform::detail {

//! An image the page made through plugin:image|…: RGBA, 8 bits a channel.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

//! The largest image the image commands hold, in RGBA bytes.
inline constexpr size_t kMaxImageBytes = 64 * 1024 * 1024;
//! How many images a page may hold at once; plugin:resources|close frees one.
inline constexpr size_t kMaxImages = 256;

//! The resources the platform commands hand out by id. Thread-safe.
class Resources {
 public:
  //! Fails when kMaxImages are held already.
  morvane::Result<uint64_t> add(std::shared_ptr<const Image> image);
  std::shared_ptr<const Image> image(uint64_t rid) const;
  //! False when there is no resource with that id.
  bool close(uint64_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<const Image>> images_;
  uint64_t next_ = 1;
};

//! The argument of the commands that name a resource.
struct RidArgs {
  uint64_t rid;
  static RidArgs read(const ArgReader& r) { return {r.u64("rid")}; }
};

//! plugin:path|basename, dirname, extname, is_absolute, join, normalize,
//! resolve, resolve_directory.
void register_path_commands(CommandRegistry& registry);
//! plugin:image|new, from_bytes, from_path, rgba, size.
void register_image_commands(CommandRegistry& registry, std::shared_ptr<Resources> resources);

}  // namespace shell::platform::detail
