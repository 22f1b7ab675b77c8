#include "common/json.h"

#include "common/json_scan.h"
#include "common/utf8.h"

namespace morvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xf], kHexDigits[(unit >> 8) & 0xf],
                          kHexDigits[(unit >> 4) & 0xf], kHexDigits[unit & 0xf]};
  out.append(escape, sizeof escape);
}

// The code point of the well-formed sequence of `length` bytes at `bytes`.
unsigned decode_sequence(const unsigned char* bytes, size_t length) {
  // The sequence must already have been accepted by utf8_sequence_length, and a length of 4 falls
  // to the default; for example, bytes 0xC3 0xA9 give (0x03 << 6) | 0x29 = 0xE9.
  switch (length) {
    case 2: return (bytes[0] & 0x1fu) << 6 | (bytes[1] & 0x3fu);
    case 3: return (bytes[0] & 0x0fu) << 12 | (bytes[1] & 0x3fu) << 6 | (bytes[2] & 0x3fu);
    default: return (bytes[0] & 0x07u) << 18 | (bytes[1] & 0x3fu) << 12 | (bytes[2] & 0x3fu) << 6 | (bytes[3] & 0x3fu);
  }
}

}  // namespace

bool append_ascii_json_escaped(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.reserve(out.size() + text.size());
  size_t plain_from = 0;
  for (size_t at = 0; at < text.size();) {
    at += json_plain_words_length(text.substr(at), true);
    if (at >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    // Printable ASCII left in a word the fast scan stopped on is stepped over one byte at a time
    // and stays in the pending plain run.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      ++at;
      continue;
    }
    out.append(text.data() + plain_from, at - plain_from);
    if (byte >= 0x80) {
      size_t maximal = 0;
      const size_t length = utf8_sequence_length(text.substr(at), maximal);
      // A length of 0 is taken as invalid UTF-8: everything appended since entry is dropped before
      // answering false.
      if (length == 0) {
        out.resize(start);
        return false;
      }
      const unsigned code_point = decode_sequence(reinterpret_cast<const unsigned char*>(text.data() + at), length);
      if (code_point > 0xffff) {
        // Above U+FFFF the code point is split into a surrogate pair: U+1F600 gives 0xD83D and
        // 0xDE00.
        append_u_escape(out, 0xd800 + ((code_point - 0x10000) >> 10));
        append_u_escape(out, 0xdc00 + ((code_point - 0x10000) & 0x3ff));
      } else {
        append_u_escape(out, code_point);
      }
      at += length;
    } else {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: append_u_escape(out, byte);  // other controls and DEL
      }
      ++at;
    }
    plain_from = at;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  return true;
}

bool append_ascii_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // On failure the opening quote is removed too, so out ends exactly as it began.
  if (!append_ascii_json_escaped(out, text)) {
    out.resize(start);
    return false;
  }
  out += '"';
  return true;
}

}  // namespace morvane
