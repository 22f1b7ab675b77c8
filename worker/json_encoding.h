// The worker's wire encoding. Every protocol line is plain ASCII: members keep
// the order in which they were written, items are separated by ", " and keys
// by ": ", and every character outside ASCII is escaped as \uXXXX (a
// surrogate pair above U+FFFF).
//
// A JSON text value (common/json.h) is written as the value its text holds,
// exactly as that value would be written: as it is in a line, read event by
// event (never as a tree) for indented text.
#pragma once

#include <nlohmann/json.hpp>

#include "common/json.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane::worker {

//! Every JSON value the worker reads or writes keeps its member order.
using OrderedJson = nlohmann::ordered_json;

//! A value that JSON cannot carry: text that is not valid UTF-8, or binary data.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Encodes `value` as one protocol line (no trailing newline). The result
//! never contains a raw line break. Throws EncodingError.
std::string encode_line(const OrderedJson& value);

//! As encode_line, but text that is not valid UTF-8 is replaced by U+FFFD
//! and binary data is written as null, so it always succeeds. For last-resort
//! replies only.
std::string encode_line_lossy(const OrderedJson& value);

//! As encode_line_lossy, for a value that goes as its line is written (it is
//! left null): the pages of its large JSON text values are given back to the
//! system as they are copied into the line, so that a result of many
//! megabytes is not held twice while its line is made.
std::string encode_line_lossy_taking(OrderedJson&& value);

//! Appends `text` as the JSON text encode_line writes for it (quoted and
//! escaped), without building a value. Throws EncodingError when `text` is
//! not UTF-8; nothing is appended then.
void append_json_text(std::string& out, std::string_view text);

//! As append_json_text, with encode_line_lossy's replacement; never fails.
void append_json_text_lossy(std::string& out, std::string_view text);

//! Encodes `value` as indented JSON text for people and models to read: one
//! member or item per line, indented by two blanks per level, "," at the end
//! of a line and ": " between key and value; empty arrays and objects stay
//! "[]" and "{}". Text is escaped as in encode_line. A fractional number is
//! written in its shortest round-trip form, in fixed notation from 1e-4 up to
//! below 1e16 (always with a decimal point) and in exponent notation outside
//! (`1e-05`, `1.5e+16`); a number that is not finite is written as null.
//! No trailing line feed. Throws EncodingError.
std::string encode_indented(const OrderedJson& value);

//! As encode_indented, with the replacements of encode_line_lossy; never
//! fails. For text built from values that came from outside (tool results).
std::string encode_indented_lossy(const OrderedJson& value);

//! The first bytes of a value's indented text and the whole text's length.
struct IndentedHead {
  std::string head;
  std::size_t size = 0;
};

//! The first `keep` bytes of encode_indented_lossy's text of the value that
//! `line` holds, `line` being that value as encode_line_lossy writes it, and
//! the length of the whole indented text, which is never held: a result of
//! many megabytes costs its head. A `line` that is no JSON text (or nests
//! deeper than kMaxJsonDepth) is written as null.
IndentedHead indented_head_of_line(std::string_view line, std::size_t keep);

//! Writes the value that `text` (any JSON text) holds indented by 2 blanks,
//! as the JSON library's own printer writes it with every character outside
//! ASCII escaped and text that is not UTF-8 replaced, handing it to `take`
//! in pieces of about a megabyte as it goes: the whole indented text is never
//! held. Answers false when `text` is no JSON (or nests deeper than
//! kMaxJsonDepth); `take` may have seen pieces by then. Unlike a parse into a
//! value, a member named twice is written twice.
bool write_indented_json_text(std::string_view text, const std::function<void(std::string_view)>& take);

//! Where a text stands in a JSON text value.
struct JsonTextPlace {
  //! The name of the member it is the value of (empty for an array's item).
  std::string_view name;
  //! The name of the member the object or array holding it is the value of
  //! (empty when there is none).
  std::string_view container_name;
  //! The object or array holding it, counted in the order they open (from 1;
  //! 0 for a text that is the whole value).
  std::size_t container = 0;
  //! The one holding that container (0 when none).
  std::size_t outer = 0;
};

//! Calls `edit` on each text (not the keys) of the value that the JSON text
//! value `value` holds, in order, with where it stands, and answers the sum
//! of its answers (how many changes it made). When that is not 0, `value`
//! then holds the text with the edited texts in place; `edit` sees each text
//! twice in that case, in two passes. Any other value is left alone (0).
std::size_t edit_json_text_strings(OrderedJson& value,
                                   const std::function<std::size_t(const JsonTextPlace&, std::string&)>& edit);

}  // namespace morvane::worker
