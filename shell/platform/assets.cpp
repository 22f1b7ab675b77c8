/*
 * Finds, decompresses and labels the embedded interface files. find_served_asset maps a request
 * path to an entry and falls back to the index page for unknown routes. serve_asset turns that
 * entry into a status, a MIME type and a plain body by way of decompress_asset.
 */
#include "shell/platform/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell::platform {

bool decompress_asset(const AssetEntry& entry, std::string& out) {
  out.clear();
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return false;
  size_t available_in = entry.size;
  const uint8_t* next_in = entry.data;
  std::array<uint8_t, 65536> buffer{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decoding runs in 64 KiB chunks for as long as Brotli asks for more output space. Any other
  // result ends the loop, and truncated input ends with NEEDS_MORE_INPUT, which, like an error,
  // leaves out empty and returns false.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    out.clear();
    return false;
  }
  return true;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The first extension the path ends with wins. Matching is case-sensitive, so "logo.PNG" gets
  // application/octet-stream.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

namespace {

const AssetEntry* find_asset(std::span<const AssetEntry> assets, std::string_view path) {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const AssetEntry& e) { return e.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

const AssetEntry* find_served_asset(std::span<const AssetEntry> assets, std::string_view request_path) {
  // "/settings?tab=2" becomes "/settings". That path is not in the table and not under /assets/,
  // so it falls back to /index.html, while a missing "/assets/app.js" gives nullptr.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";

  const AssetEntry* entry = find_asset(assets, path);
  if (entry == nullptr && !path.starts_with("/assets/")) entry = find_asset(assets, "/index.html");
  return entry;
}

ServedAsset serve_asset(std::span<const AssetEntry> assets, std::string_view request_path) {
  const AssetEntry* entry = find_served_asset(assets, request_path);
  if (entry == nullptr) return ServedAsset{404, "text/plain; charset=utf-8", "Not found"};
  // The MIME type comes from the entry itself, not from mime_type_for; a damaged entry answers
  // 500.
  ServedAsset served{200, std::string(entry->mime), {}};
  if (!decompress_asset(*entry, served.body)) {
    return ServedAsset{500, "text/plain; charset=utf-8", "The embedded file is damaged"};
  }
  return served;
}

}  // namespace shell::platform
