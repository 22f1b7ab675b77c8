#include "worker/json_encoding.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "common/utf8.h"

namespace morvane::worker {
namespace {

enum class InvalidText { fail, replace };

void append_scalar(std::string& out, const OrderedJson& value, InvalidText invalid) {
  const auto handler = invalid == InvalidText::fail ? OrderedJson::error_handler_t::strict : OrderedJson::error_handler_t::replace;
  try {
    out += value.dump(-1, ' ', true, handler);
  } catch (const OrderedJson::type_error& error) {
    throw EncodingError(error.what());
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xf], kHexDigits[(unit >> 8) & 0xf],
                          kHexDigits[(unit >> 4) & 0xf], kHexDigits[unit & 0xf]};
  out.append(escape, sizeof escape);
}

//! The code point of the well-formed sequence of `length` bytes at `bytes`.
unsigned decode_sequence(const unsigned char* bytes, size_t length) {
  switch (length) {
    case 2: return (bytes[0] & 0x1fu) << 6 | (bytes[1] & 0x3fu);
    case 3: return (bytes[0] & 0x0fu) << 12 | (bytes[1] & 0x3fu) << 6 | (bytes[2] & 0x3fu);
    default: return (bytes[0] & 0x07u) << 18 | (bytes[1] & 0x3fu) << 12 | (bytes[2] & 0x3fu) << 6 | (bytes[3] & 0x3fu);
  }
}

//! Appends `text` quoted and escaped exactly as the JSON library writes a
//! text with every non-ASCII character escaped (two-character escapes for
//! the usual controls, lowercase \u00XX for the others and for DEL, a
//! surrogate pair above U+FFFF), without building a value. Text that is not
//! UTF-8 is left to the library, whose handler fails or replaces.
void append_text(std::string& out, std::string_view text, InvalidText invalid) {
  const size_t start = out.size();
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t plain_from = 0;
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      ++at;
      continue;
    }
    out.append(text.data() + plain_from, at - plain_from);
    if (byte >= 0x80) {
      size_t maximal = 0;
      const size_t length = utf8_sequence_length(text.substr(at), maximal);
      if (length == 0) {
        out.resize(start);
        append_scalar(out, OrderedJson(std::string(text)), invalid);
        return;
      }
      const unsigned code_point = decode_sequence(reinterpret_cast<const unsigned char*>(text.data() + at), length);
      if (code_point > 0xffff) {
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
  out += '"';
}

void append_value(std::string& out, const OrderedJson& value, InvalidText invalid) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, key, invalid);
        out += ": ";
        append_value(out, member, invalid);
      }
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, invalid);
      }
      out += ']';
      return;
    }
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
      if (invalid == InvalidText::replace) {
        out += "null";
        return;
      }
      throw EncodingError(value.is_binary() ? "binary data cannot be encoded as JSON"
                                            : "a discarded value cannot be encoded as JSON");
    case OrderedJson::value_t::string:
      append_text(out, value.get_ref<const std::string&>(), invalid);
      return;
    default:
      append_scalar(out, value, invalid);
  }
}

// Shortest round-trip digits, laid out the way JSON text written for people
// usually shows them: fixed notation for decimal exponents -4 to 15 with at
// least one digit after the point, exponent notation with a signed exponent
// of at least two digits elsewhere.
void append_float(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  if (error != std::errc()) throw EncodingError("a number could not be formatted");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));  // "-1.2345e+15"
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t exponent_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, exponent_at)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(exponent_at + 1);  // "+15", "-05"
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (exponent >= 16 || exponent < -4) {
    out += text;  // already "d.ddde+XX" with at least two exponent digits
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
}

void append_line_break(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void append_indented(std::string& out, const OrderedJson& value, InvalidText invalid, int depth) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_line_break(out, depth + 1);
        append_text(out, key, invalid);
        out += ": ";
        append_indented(out, member, invalid, depth + 1);
      }
      append_line_break(out, depth);
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_line_break(out, depth + 1);
        append_indented(out, item, invalid, depth + 1);
      }
      append_line_break(out, depth);
      out += ']';
      return;
    }
    case OrderedJson::value_t::number_float:
      append_float(out, value.get<double>());
      return;
    default:
      append_value(out, value, invalid);
  }
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) { append_text(out, text, InvalidText::fail); }

void append_json_text_lossy(std::string& out, std::string_view text) { append_text(out, text, InvalidText::replace); }

std::string encode_line(const OrderedJson& value) {
  std::string out;
  append_value(out, value, InvalidText::fail);
  return out;
}

std::string encode_line_lossy(const OrderedJson& value) {
  std::string out;
  append_value(out, value, InvalidText::replace);
  return out;
}

std::string encode_indented(const OrderedJson& value) {
  std::string out;
  append_indented(out, value, InvalidText::fail, 0);
  return out;
}

std::string encode_indented_lossy(const OrderedJson& value) {
  std::string out;
  append_indented(out, value, InvalidText::replace, 0);
  return out;
}

}  // namespace morvane::worker
