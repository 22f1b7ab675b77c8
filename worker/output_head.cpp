#include "worker/output_head.h"

#include <fmt/format.h>

namespace morvane::worker {

std::size_t utf8_head_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t head = limit;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  return head;
}

std::string byte_size_text(std::size_t bytes) {
  if (bytes >= 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  if (bytes >= 1024) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string cut_result_note(std::size_t size, std::size_t head) {
  return fmt::format("The result is {}; only its first {} are shown here. Open the tool call to load it whole.",
                     byte_size_text(size), byte_size_text(head));
}

}  // namespace morvane::worker
