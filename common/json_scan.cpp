/*
 * Measures JSON text without building it. Each length function answers how many bytes at the start
 * of its text form one token, or 0 when they do not. The value, object and array scanners call one
 * another with a depth budget that each nested container spends. json_value_length skips no
 * leading blanks, and containers skip only the blanks inside them. append_json_string_value
 * decodes a string these scanners accepted, and json_plain_words_length lets the string scanner
 * and the ASCII writer pass over plain text eight bytes at a time.
 */
#include "common/json_scan.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace morvane {

namespace {

//! The code unit of the escape "\uXXXX" at `at`, or -1.
int escaped_code_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t digit = at + 2; digit < at + 6; ++digit) {
    const char c = text[digit];
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + value;
  }
  return unit;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t digits_length(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - at;
}

//! -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
size_t number_length(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  if (at >= text.size() || !is_digit(text[at])) return 0;
  // A leading zero stands alone: in "012" only "0" is measured, and the "12" after it is refused
  // by array and object scanning.
  at += text[at] == '0' ? 1 : digits_length(text, at);
  if (at < text.size() && text[at] == '.') {
    const size_t fraction = digits_length(text, at + 1);
    // A dot or an exponent mark must be followed by digits: "1." and "1e+" give 0, not 1.
    if (fraction == 0) return 0;
    at += 1 + fraction;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t exponent = digits_length(text, at);
    if (exponent == 0) return 0;
    at += exponent;
  }
  return at;
}

//! An object's length, any key accepted that a JSON reader accepts (escapes
//! too), each value at most `max_depth` - 1 levels deep.
size_t object_length(std::string_view text, int max_depth) {
  // The text starts with '{' here, since json_value_length calls only then.
  size_t at = 1 + json_blank_length(text.substr(1));
  if (at < text.size() && text[at] == '}') return at + 1;
  for (;;) {
    const size_t key = json_string_length(text.substr(at));
    // A key must be a string; a trailing comma, as in {"a":1,}, meets '}' here and fails.
    if (key == 0) return 0;
    at += key;
    at += json_blank_length(text.substr(at));
    if (at >= text.size() || text[at] != ':') return 0;
    ++at;
    at += json_blank_length(text.substr(at));
    // Each member value gets one level less: with max_depth 1, {"a":1} passes and {"a":{}} fails,
    // because the inner object arrives with 0.
    const size_t value = json_value_length(text.substr(at), max_depth - 1);
    if (value == 0) return 0;
    at += value;
    at += json_blank_length(text.substr(at));
    // Text that ends inside the object gives 0, never a partial length.
    if (at >= text.size()) return 0;
    if (text[at] == '}') return at + 1;
    if (text[at] != ',') return 0;
    ++at;
    at += json_blank_length(text.substr(at));
  }
}

size_t array_length(std::string_view text, int max_depth) {
  size_t at = 1 + json_blank_length(text.substr(1));
  if (at < text.size() && text[at] == ']') return at + 1;
  for (;;) {
    // The same budget rule as objects: [[]] needs a max_depth of 2.
    const size_t item = json_value_length(text.substr(at), max_depth - 1);
    if (item == 0) return 0;
    at += item;
    at += json_blank_length(text.substr(at));
    if (at >= text.size()) return 0;
    if (text[at] == ']') return at + 1;
    if (text[at] != ',') return 0;
    ++at;
    at += json_blank_length(text.substr(at));
  }
}

}  // namespace

size_t json_plain_words_length(std::string_view text, bool ascii_only) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Whether a byte of `word` is zero, or below `n` (at most 128).
  const auto has_zero = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  const auto has_below = [](uint64_t word, uint64_t n) { return (word - kOnes * n) & ~word & kHighs; };
  size_t at = 0;
  // Stops at the first whole word holding a quote, a backslash, a control byte or, with
  // ascii_only, a byte from 0x7f up. The answer is a multiple of 8, and the caller checks the rest
  // byte by byte: 20 plain bytes with a quote at offset 13 give 8.
  while (at + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    // The borrow test can flag bytes above a real hit, but whether any byte is flagged is exact,
    // and only that is used.
    uint64_t special = has_below(word, 0x20) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
    // Every byte with its high bit set counts, so with ascii_only the scan also stops before any
    // non-ASCII sequence.
    if (ascii_only) special |= (word & kHighs) | has_zero(word ^ (kOnes * 0x7f));
    if (special != 0) break;
    at += 8;
  }
  return at;
}

size_t json_blank_length(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  return at;
}

size_t json_string_length(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  size_t at = 1;
  while (at < text.size()) {
    at += json_plain_words_length(text.substr(at), false);
    if (at >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    // The length counts both quotes: a quoted "ab" measures 4.
    if (c == '"') return at + 1;
    if (c < 0x20) return 0;
    if (c != '\\') {
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) return 0;
    // A short escape must be one of the eight that JSON allows; \x or \' gives 0.
    if (text[at + 1] != 'u') {
      if (std::string_view("\"\\/bfnrt").find(text[at + 1]) == std::string_view::npos) return 0;
      at += 2;
      continue;
    }
    const int unit = escaped_code_unit(text, at);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
    at += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escaped_code_unit(text, at);
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      at += 6;
    }
  }
  // Reached only when the text ends before the closing quote.
  return 0;
}

size_t json_value_length(std::string_view text, int max_depth) {
  if (text.empty()) return 0;
  switch (text.front()) {
    case '"':
      return json_string_length(text);
    case '{':
      // A container with no depth left is refused before it is read.
      if (max_depth < 1) return 0;
      return object_length(text, max_depth);
    case '[':
      if (max_depth < 1) return 0;
      return array_length(text, max_depth);
    case 't':
      return text.starts_with("true") ? 4 : 0;
    case 'f':
      return text.starts_with("false") ? 5 : 0;
    case 'n':
      return text.starts_with("null") ? 4 : 0;
    default:
      return number_length(text);
  }
}

void append_json_string_value(std::string_view quoted, std::string& out) {
  // Drops the two quotes and reads every escape without checking it, so the text must be a string
  // json_string_length accepted.
  const std::string_view text = quoted.substr(1, quoted.size() - 2);
  size_t plain_from = 0;
  size_t at = 0;
  while ((at = text.find('\\', at)) != std::string_view::npos) {
    out.append(text.data() + plain_from, at - plain_from);
    const char kind = text[at + 1];
    if (kind == 'u') {
      unsigned code_point = static_cast<unsigned>(escaped_code_unit(text, at));
      at += 6;
      if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        const auto low = static_cast<unsigned>(escaped_code_unit(text, at));
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        at += 6;
      }
      append_utf8(out, code_point);
    } else {
      switch (kind) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += kind; break;  // '"', '\\' or '/'
      }
      at += 2;
    }
    plain_from = at;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
}

}  // namespace morvane
