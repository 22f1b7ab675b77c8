// The worker's wire encoding. Every protocol line is plain ASCII: members keep
// the order in which they were written, items are separated by ", " and keys
// by ": ", and every character outside ASCII is escaped as \uXXXX (a
// surrogate pair above U+FFFF).
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace morvane::worker {

//! Every JSON value the worker reads or writes keeps its member order.
using Json = nlohmann::ordered_json;

//! A value that JSON cannot carry: text that is not valid UTF-8, or binary data.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Encodes `value` as one protocol line (no trailing newline). The result
//! never contains a raw line break. Throws EncodingError.
std::string encode_line(const Json& value);

//! As encode_line, but text that is not valid UTF-8 is replaced by U+FFFD
//! and binary data is written as null, so it always succeeds. For last-resort
//! replies only.
std::string encode_line_lossy(const Json& value);

}  // namespace morvane::worker
