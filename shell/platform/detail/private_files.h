// Small files of the loopback host in the data directory: written whole and
// readable by the owner only. Private to the loopback host.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"
#include "common/storage/private_file.h"

namespace shell::platform::detail {

//! Writes `content` to `path` with mode 0600: a private temporary file in the
//! same directory, then a rename, so a reader never sees a partial file and
//! an existing file (or a link in its place) is replaced, not written through.
inline morvane::Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  auto failure = morvane::storage::replace_file(path, content);
  if (!failure) return {};
  if (failure->step == morvane::storage::ReplaceFileFailure::Step::Create) {
    return morvane::Failure{
        fmt::format("cannot create a file beside {}: {}", path.string(), std::strerror(failure->error))};
  }
  return morvane::Failure{fmt::format("cannot write {}: {}", path.string(), std::strerror(failure->error))};
}

//! The port a file names (decimal, 1 to 65535, on its first line); nullopt
//! when the file is missing or holds anything else.
inline std::optional<uint16_t> read_port_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  std::string_view digits = line;
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\r' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace shell::platform::detail
