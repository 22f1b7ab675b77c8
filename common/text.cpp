/*
 * Strips white space from both ends of a text, either the C locale's six ASCII blanks or Unicode's
 * White_Space set decoded from UTF-8. The Unicode path tests whole code points, first inward from
 * the front and then back from the end, and both paths return a view into the same text.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>

namespace morvane {
namespace {

constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence at text[index, index + length).
char32_t code_point(std::string_view text, size_t index, size_t length) {
  auto byte = [&](size_t offset) { return static_cast<uint8_t>(text[index + offset]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

size_t sequence_length(uint8_t lead) {
  // The length comes from the lead byte alone because the text is taken to be valid UTF-8, so 0xE3
  // gives 3 and any byte from 0xF0 up gives 4.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    // Clamped to what is left, so a sequence cut short at the end never reads past `end`.
    size_t length = std::min(sequence_length(static_cast<uint8_t>(text[begin])), end - begin);
    if (!is_unicode_space(code_point(text, begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    // The step back over continuation bytes has found where the last code point starts. For U+3000
    // (E3 80 80) at the end, start moves back two bytes and the whole code point is tested.
    if (!is_unicode_space(code_point(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trim(std::string_view text, Blanks blanks) {
  if (blanks == Blanks::unicode) return trim_unicode(text);
  const size_t first = text.find_first_not_of(kAsciiBlanks);
  // A text that is empty or all blank gives an empty view, since find_first_not_of answers npos.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kAsciiBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace morvane
