// Texts cut for showing; apart from the JSON bounds because the index
// engine's library cuts texts too and carries this file.
#include <string>

#include "common/utf8.h"
#include "worker/search/display_bounds.h"

namespace morvane::worker::search {

namespace {

// A prefix of `text` that ends on a character boundary and has at most
// `max_bytes` bytes.
std::string_view whole_characters(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t maximal = 0;
    std::size_t length = utf8_sequence_length(text.substr(end), maximal);
    if (length == 0) length = maximal;
    if (end + length > max_bytes) break;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t room = max_bytes > kCutMarker.size() ? max_bytes - kCutMarker.size() : 0;
  std::string out(whole_characters(text, room));
  out += kCutMarker;
  return out;
}

}  // namespace morvane::worker::search
