// UTF-8 checks shared by the shell and the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

//! Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
//! points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

//! The length of the well-formed UTF-8 sequence at the start of `text` (not
//! empty), or 0 when it is ill-formed; `maximal` is then the length of its
//! longest prefix that could start a sequence (at least 1), the part that
//! one U+FFFD replaces.
size_t utf8_sequence_length(std::string_view text, size_t& maximal);

//! `text` with every ill-formed part replaced by U+FFFD (one per maximal
//! prefix, as the Unicode standard recommends).
std::string to_valid_utf8(std::string_view text);

//! Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, uint32_t code_point);

//! Writes the UTF-8 form of `code_point` (at most U+10FFFF) to `out`, which
//! has room for 4 bytes; answers its length.
size_t write_utf8(uint32_t code_point, char* out);

//! How many bytes of `text` to keep to cut it at `limit` bytes or less
//! without splitting a character: the whole text when it fits, else `limit`
//! stepped back over at most three continuation bytes.
inline size_t utf8_head_length(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return end;
}

}  // namespace morvane
