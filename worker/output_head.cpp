/*
 * Turns byte counts into readable sizes and builds the note for a cut tool result from two of
 * them.
 */
#include "worker/output_head.h"

#include <fmt/format.h>

namespace morvane::worker {

std::string byte_size_text(std::size_t bytes) {
  // Kilobytes are truncated, so 1,536 bytes gives "1 KB"; megabytes keep one decimal.
  if (bytes >= 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  if (bytes >= 1024) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string cut_result_note(std::size_t size, std::size_t head) {
  return fmt::format("The result is {}; only its first {} are shown here. Open the tool call to load it whole.",
                     byte_size_text(size), byte_size_text(head));
}

}  // namespace morvane::worker
