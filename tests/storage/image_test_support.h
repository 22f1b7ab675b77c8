// A tiny valid PNG (one red pixel) and small file helpers for the image tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace morvane::testing {

// Built once, on the first call, by a function-local static and then returned by reference. Each
// test compares against the same bytes or writes them to disk.
inline const std::string& tiny_png() {
  static const std::string bytes = [] {
    const unsigned char data[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xf7,
        0x03, 0x41, 0x43, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length comes from sizeof on the array, so no terminator is needed and any zero bytes
    // inside the data are kept.
    return std::string(reinterpret_cast<const char*>(data), sizeof data);
  }();
  return bytes;
}

//! tiny_png() in standard base64.
inline constexpr const char* kTinyPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQD3A0FDAAAAAElFTkSuQmCC";

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // Creates any missing parent folders first, so a test can write straight into a fresh
  // image_uploads tree.
  std::filesystem::create_directories(path.parent_path());
  // trunc replaces any earlier content, and binary keeps the bytes unchanged.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads to end of file. A path that cannot be opened gives an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace morvane::testing
