// Small text helpers shared by the shell and the worker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace morvane {

//! Which characters trim() and is_blank() take for white space.
enum class Blanks {
  //! The C locale's: space, \t, \n, \v, \f and \r.
  ascii,
  //! Unicode's White_Space characters (the ASCII ones, U+0085, U+00A0, the
  //! spaces of U+2000 to U+200A, ...); the text must be valid UTF-8.
  unicode,
};

//! `text` without white space at either end.
std::string_view trim(std::string_view text, Blanks blanks = Blanks::ascii);

//! Whether `text` is empty or white space alone.
inline bool is_blank(std::string_view text, Blanks blanks = Blanks::ascii) { return trim(text, blanks).empty(); }

//! `text` with the ASCII letters in lower case; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

//! How much of one text a log line carries.
inline constexpr size_t kLogTextLimit = 16 * 1024;

//! `text` as a log may carry it: unchanged when it fits in `limit` bytes;
//! otherwise its first bytes up to `limit` (never a part of a UTF-8
//! sequence) followed by " … [N more bytes cut]".
inline std::string cut_for_log(std::string_view text, size_t limit = kLogTextLimit) {
  if (text.size() <= limit) return std::string(text);
  const size_t end = utf8_head_length(text, limit);
  std::string cut(text.substr(0, end));
  cut += " … [" + std::to_string(text.size() - end) + " more bytes cut]";
  return cut;
}

}  // namespace morvane
