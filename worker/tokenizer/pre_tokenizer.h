// The cl100k_base pre-tokeniser: splits a text into the pieces that are
// byte-pair encoded one by one. Private to the tokenizer.
//
// The pieces are those of the encoding's pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}
//   | ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// matched from the start of the text onwards, found by a scanner written for
// this one pattern instead of a regular-expression engine. Which characters
// are letters, numbers and white space is read once from PCRE2's Unicode
// tables, so the scanner and the engine agree on every code point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morvane::worker::tokenizer_detail {

//! The classes of the pattern: \p{L}, \p{N}, \s, and every other character.
enum class CharClass : uint8_t { other = 0, letter = 1, number = 2, space = 3 };

//! The class of every code point, in blocks of 256 shared between equal blocks.
class CharClasses {
 public:
  //! Reads the classes from PCRE2. Throws std::runtime_error when the engine
  //! lacks Unicode support.
  CharClasses();

  CharClass of(uint32_t code_point) const {
    if (code_point > 0x10FFFF) return CharClass::other;
    return static_cast<CharClass>(blocks_[block_of_[code_point >> 8]][code_point & 0xFF]);
  }

 private:
  std::array<uint16_t, 0x1100> block_of_{};
  std::vector<std::array<uint8_t, 256>> blocks_;
};

//! The end of the piece that starts at `offset` (< text.size()) of valid
//! UTF-8 `text`; always beyond `offset`.
size_t piece_end(const CharClasses& classes, std::string_view text, size_t offset);

}  // namespace morvane::worker::tokenizer_detail
