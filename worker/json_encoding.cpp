#include "worker/json_encoding.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace morvane::worker {
namespace {

enum class InvalidText { fail, replace };

void append_dumped(std::string& out, const Json& value, InvalidText invalid) {
  const auto handler = invalid == InvalidText::fail ? Json::error_handler_t::strict : Json::error_handler_t::replace;
  try {
    out += value.dump(-1, ' ', true, handler);
  } catch (const Json::type_error& error) {
    throw EncodingError(error.what());
  }
}

// A text of printable ASCII other than the quote and the backslash is
// written as it is between quotes, as the library's escaping writes it;
// anything else goes through that escaping. Most texts are of the first
// kind, and they skip a serializer each.
bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, std::string_view text, InvalidText invalid) {
  if (plain_ascii(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  append_dumped(out, Json(text), invalid);
}

void append_scalar(std::string& out, const Json& value, InvalidText invalid) {
  switch (value.type()) {
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), invalid);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto [end, error] = value.is_number_unsigned()
                                    ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                                    : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      if (error == std::errc()) {
        out.append(digits, end);
        return;
      }
      break;
    }
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      break;
  }
  append_dumped(out, value, invalid);
}

void append_value(std::string& out, const Json& value, InvalidText invalid) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key, invalid);
        out += ": ";
        append_value(out, member, invalid);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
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
    case Json::value_t::binary:
    case Json::value_t::discarded:
      if (invalid == InvalidText::replace) {
        out += "null";
        return;
      }
      throw EncodingError(value.is_binary() ? "binary data cannot be encoded as JSON"
                                            : "a discarded value cannot be encoded as JSON");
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

void append_indented(std::string& out, const Json& value, InvalidText invalid, int depth) {
  switch (value.type()) {
    case Json::value_t::object: {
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
        append_string(out, key, invalid);
        out += ": ";
        append_indented(out, member, invalid, depth + 1);
      }
      append_line_break(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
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
    case Json::value_t::number_float:
      append_float(out, value.get<double>());
      return;
    default:
      append_value(out, value, invalid);
  }
}

}  // namespace

std::string encode_line(const Json& value) {
  std::string out;
  append_value(out, value, InvalidText::fail);
  return out;
}

std::string encode_line_lossy(const Json& value) {
  std::string out;
  append_value(out, value, InvalidText::replace);
  return out;
}

std::string encode_indented(const Json& value) {
  std::string out;
  append_indented(out, value, InvalidText::fail, 0);
  return out;
}

std::string encode_indented_lossy(const Json& value) {
  std::string out;
  append_indented(out, value, InvalidText::replace, 0);
  return out;
}

}  // namespace morvane::worker
