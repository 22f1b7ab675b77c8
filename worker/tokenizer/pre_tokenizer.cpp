/*
 * Builds a class for every code point by letting the regular-expression engine mark letter, number
 * and space runs in one text of all code points, then scans pieces of text with that table. The
 * constructor stores the classes as the distinct 256-entry blocks plus a per-block index, and a
 * later pattern's class overwrites an earlier one's. piece_end decodes code points, asks the table
 * for their classes and chooses the pattern's alternative by hand, so a CharClasses must be built
 * before any call to it.
 */
#include "worker/tokenizer/pre_tokenizer.h"

#include <map>
#include <stdexcept>
#include <string>

#include "common/regex.h"
#include "common/utf8.h"

namespace morvane::worker::tokenizer_detail {
namespace {

// The code point at `offset` of valid UTF-8 text, and its length in bytes.
struct Decoded {
  uint32_t code_point;
  uint32_t length;
};
// Trusts the lead byte for the length and reads its continuation bytes unchecked, so the text must
// be valid UTF-8; e.g. E6 97 A5 gives (6 << 12) | (0x17 << 6) | 0x25 = 0x65E5, length 3.
inline Decoded decode(std::string_view text, size_t offset) {
  const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(text[at])); };
  const uint32_t lead = byte(offset);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(offset + 1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(offset + 1) & 0x3F) << 6) | (byte(offset + 2) & 0x3F), 3};
  return {((lead & 0x07) << 18) | ((byte(offset + 1) & 0x3F) << 12) | ((byte(offset + 2) & 0x3F) << 6) |
              (byte(offset + 3) & 0x3F),
          4};
}

}  // namespace

CharClasses::CharClasses() {
  // Every code point but the surrogates, in order, as one UTF-8 text; each
  // class's runs in it are found by the engine and marked.
  std::string all;
  // At most four bytes per code point, so the string never grows while it is filled.
  all.reserve(0x110000 * 4);
  for (uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point < 0xD800 || code_point > 0xDFFF) append_utf8(all, code_point);
  }
  std::vector<uint8_t> classes(0x110000, static_cast<uint8_t>(CharClass::other));
  const std::pair<const char*, CharClass> patterns[] = {
      {R"(\p{L}+)", CharClass::letter}, {R"(\p{N}+)", CharClass::number}, {R"(\s+)", CharClass::space}};
  RegexOptions options;
  // The subject is the whole text of over a million code points.
  options.match_limit = 100'000'000;
  options.depth_limit = 100'000'000;
  for (const auto& [pattern, character_class] : patterns) {
    auto compiled = Regex::compile(pattern, options);
    if (!compiled) throw std::runtime_error(std::string("character classes: ") + compiled.error());
    for (size_t offset = 0; offset < all.size();) {
      const Regex::Match run = compiled.value().search(all, offset);
      if (run.outcome == Regex::Outcome::not_found) break;
      if (run.outcome != Regex::Outcome::found) throw std::runtime_error("character classes: " + run.error);
      for (size_t at = run.begin; at < run.end;) {
        const Decoded decoded = decode(all, at);
        classes[decoded.code_point] = static_cast<uint8_t>(character_class);
        at += decoded.length;
      }
      // An empty match would leave offset where it was, so the scan then steps one byte on to end
      // the loop.
      offset = run.end > offset ? run.end : offset + 1;
    }
  }
  // Without Unicode properties \p{L} would miss at least the CJK letter, so both an ASCII and a
  // non-ASCII letter are checked.
  if (classes['a'] != static_cast<uint8_t>(CharClass::letter) || classes[0x65E5] != static_cast<uint8_t>(CharClass::letter))
    throw std::runtime_error("character classes: the regular-expression engine lacks Unicode properties");
  // Equal blocks, such as the many wholly "other" ones, map to one stored copy, and block_of_
  // holds its index.
  std::map<std::array<uint8_t, 256>, uint16_t> known;
  for (size_t block = 0; block < block_of_.size(); ++block) {
    std::array<uint8_t, 256> values;
    for (size_t index = 0; index < 256; ++index) values[index] = classes[block * 256 + index];
    auto [found, added] = known.emplace(values, static_cast<uint16_t>(blocks_.size()));
    if (added) blocks_.push_back(values);
    block_of_[block] = found->second;
  }
}

size_t piece_end(const CharClasses& classes, std::string_view text, size_t offset) {
  const size_t size = text.size();
  const Decoded first = decode(text, offset);
  const CharClass first_class = classes.of(first.code_point);
  size_t next = offset + first.length;

  // The end of the run of `wanted` characters from `from`, and where its
  // last character starts.
  size_t last_start = offset;
  auto run_end = [&](size_t from, CharClass wanted) {
    while (from < size) {
      const Decoded at = decode(text, from);
      if (classes.of(at.code_point) != wanted) break;
      last_start = from;
      from += at.length;
    }
    return from;
  };
  auto class_at = [&](size_t at) { return at < size ? classes.of(decode(text, at).code_point) : CharClass::other; };
  auto is_newline = [&](size_t at) { return at < size && (text[at] == '\r' || text[at] == '\n'); };

  // 's 't 're 've 'm 'll 'd, in any case ("ſ" is a long s).
  if (first.code_point == '\'' && next < size) {
    const Decoded second = decode(text, next);
    auto lower = [&](size_t at) { return at < size ? static_cast<char>(text[at] | 0x20) : '\0'; };
    switch (second.code_point | (second.code_point < 0x80 ? 0x20 : 0)) {
      case 's': case 't': case 'm': case 'd': case 0x17F:
        return next + second.length;
      case 'r': case 'v':
        if (lower(next + 1) == 'e') return next + 2;
        break;
      case 'l':
        if (lower(next + 1) == 'l') return next + 2;
        break;
      default:
        break;
    }
  }
  if (first_class == CharClass::letter) return run_end(next, CharClass::letter);
  const bool first_is_newline = first.code_point == '\r' || first.code_point == '\n';
  // One character that is neither a number nor a line break, a space included, may lead a letter
  // run, so " hello" is one piece.
  if (first_class != CharClass::number && !first_is_newline && class_at(next) == CharClass::letter)
    return run_end(next, CharClass::letter);
  if (first_class == CharClass::number) {
    // Numbers come in pieces of at most three characters: "12345" gives "123", then "45".
    for (int count = 1; count < 3 && next < size; ++count) {
      const Decoded at = decode(text, next);
      if (classes.of(at.code_point) != CharClass::number) break;
      next += at.length;
    }
    return next;
  }
  // A punctuation run, led by at most one space, takes any line breaks right after it.
  if (first_class == CharClass::other || (first.code_point == ' ' && class_at(next) == CharClass::other)) {
    size_t end = run_end(next, CharClass::other);
    while (is_newline(end)) ++end;
    return end;
  }
  // White space: up to its last line break; else all of it at the end of the
  // text; else all but its last character, when that leaves any; else all.
  last_start = offset;
  const size_t end = run_end(next, CharClass::space);
  for (size_t at = end; at > offset; --at) {
    if (is_newline(at - 1)) return at;
  }
  if (end == size) return end;
  return last_start > offset ? last_start : end;
}

}  // namespace morvane::worker::tokenizer_detail
