// The interface's files, embedded in the shell Brotli-compressed and
// decompressed when served. Both hosts serve them through `serve_asset`.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace shell::platform {

struct AssetEntry {
  std::string_view path;  //!< request path, e.g. "/index.html"
  std::string_view mime;
  const unsigned char* data;  //!< Brotli-compressed bytes
  size_t size;
};

struct ServedAsset {
  int status = 200;  //!< 200 or 404
  std::string mime;
  std::string body;
};

//! Sent with every page: scripts and plugins only from the shell itself.
inline constexpr std::string_view kContentSecurityPolicy = "script-src 'self'; object-src 'none'; base-uri 'self'";

//! The request path's file; a path that is not in the table answers
//! "/index.html" (the interface's own routes), except a missing file under
//! "/assets/", which answers 404. A query or fragment is ignored.
ServedAsset serve_asset(std::span<const AssetEntry> assets, std::string_view request_path);

//! The entry `serve_asset` answers with; nullptr where it answers 404.
const AssetEntry* find_served_asset(std::span<const AssetEntry> assets, std::string_view request_path);

//! Decompresses one entry; an empty result when the bytes are damaged.
bool decompress_asset(const AssetEntry& entry, std::string& out);

//! The MIME type for a file name, by extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace shell::platform

namespace shell::platform {
//! The interface built into this binary (generated at build time).
std::span<const AssetEntry> embedded_ui_assets();
}  // namespace shell::platform
