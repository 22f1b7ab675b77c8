// Reading JSON text of a known shape without building a tree: the lengths of
// strings and values at the start of a text, checked as strictly as the JSON
// parser checks them, and the members of an object one by one. Used where a
// stream carries many small messages of one form; anything these functions
// refuse is left to the full parser.
//
// Every function expects valid UTF-8 (checked once by the caller) and answers
// 0 or false for text it does not accept; none of them throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

//! How many bytes at the start of `text`, in whole words of eight, hold no
//! quote, backslash or control character (nor, with `ascii_only`, DEL or a
//! byte outside ASCII): the run of a string's text that needs no escape,
//! skipped eight bytes at a time. The bytes after it may still be plain.
size_t json_plain_words_length(std::string_view text, bool ascii_only);

//! The inside of a JSON string written in ASCII, without its quotes: `text`
//! escaped as append_ascii_json_string (common/json.h) escapes it, which
//! writes it between quotes. Answers false, with nothing appended, when
//! `text` is not UTF-8.
bool append_ascii_json_escaped(std::string& out, std::string_view text);

//! The length of the JSON string at the start of `text`, quotes included,
//! when a JSON reader accepts it (no raw control character, known escapes
//! only, surrogates in pairs); 0 otherwise.
size_t json_string_length(std::string_view text);

//! The length of the one JSON value at the start of `text` (no blank before
//! it), when it is well formed and opens at most `max_depth` levels of arrays
//! and objects; 0 otherwise.
size_t json_value_length(std::string_view text, int max_depth);

//! The length of the blanks JSON allows between tokens at the start of `text`.
size_t json_blank_length(std::string_view text);

//! Appends the text of `quoted`, a whole string that json_string_length
//! accepted, with its escapes decoded, to `out`.
void append_json_string_value(std::string_view quoted, std::string& out);

//! Walks the members of the object at the start of `text`: for each member,
//! `on_member(key, value)` gets the key as written between its quotes and the
//! value's text, and answers how long that value is (0 to stop the walk as
//! refused); json_value_length is the answer for a value the caller skips.
//! Answers the object's length, or 0 when it is not well formed or the walk
//! was refused. Keys with escapes are refused (a known shape has none).
template <class OnMember>
size_t walk_json_object(std::string_view text, OnMember&& on_member) {
  if (text.empty() || text.front() != '{') return 0;
  size_t at = 1 + json_blank_length(text.substr(1));
  if (at < text.size() && text[at] == '}') return at + 1;
  for (;;) {
    const size_t key_length = json_string_length(text.substr(at));
    if (key_length == 0) return 0;
    const std::string_view key = text.substr(at + 1, key_length - 2);
    if (key.find('\\') != std::string_view::npos) return 0;
    at += key_length;
    at += json_blank_length(text.substr(at));
    if (at >= text.size() || text[at] != ':') return 0;
    ++at;
    at += json_blank_length(text.substr(at));
    const size_t value_length = on_member(key, text.substr(at));
    if (value_length == 0) return 0;
    at += value_length;
    at += json_blank_length(text.substr(at));
    if (at >= text.size()) return 0;
    if (text[at] == '}') return at + 1;
    if (text[at] != ',') return 0;
    ++at;
    at += json_blank_length(text.substr(at));
  }
}

}  // namespace morvane
