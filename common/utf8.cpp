#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace morvane {

bool is_valid_utf8(std::string_view text) {
  size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++index;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (index + length > text.size()) return false;
    for (size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(text[index + next]);
      if ((byte & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    index += length;
  }
  return true;
}

size_t utf8_sequence_length(std::string_view text, size_t& maximal) {
  auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  maximal = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t index = 1; index < length; ++index) {
    if (index >= text.size()) return 0;
    const unsigned char next = byte(index);
    if (index == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
    maximal = index + 1;
  }
  return length;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  size_t position = 0;
  size_t copied = 0;  // text[copied, position) is valid and not yet in `out`
  bool repaired = false;
  while (position < text.size()) {
    // Runs of ASCII are by far the most common case.
    if (static_cast<unsigned char>(text[position]) < 0x80) {
      ++position;
      continue;
    }
    size_t maximal = 0;
    const size_t length = utf8_sequence_length(text.substr(position), maximal);
    if (length > 0) {
      position += length;
      continue;
    }
    if (!repaired) out.reserve(text.size() + 16);
    repaired = true;
    out.append(text.substr(copied, position - copied));
    out.append("\xEF\xBF\xBD");
    position += maximal;
    copied = position;
  }
  if (!repaired) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace morvane
