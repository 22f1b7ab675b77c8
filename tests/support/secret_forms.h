// The forms a saved value may take on its way from a vendor to a tool's
// output (encodings, escapes, letter case, line breaks), and a check that a
// text shows none of them.
#pragma once

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace morvane::testing::secret_forms {

inline std::string base64(std::string_view bytes, bool url = false, bool pad = true) {
  const std::string alphabet = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
                               (url ? "-_" : "+/");
  std::string out;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const unsigned triple = (unsigned char)bytes[at] << 16 | (unsigned char)bytes[at + 1] << 8 | (unsigned char)bytes[at + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(triple >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - at; rest > 0) {
    const unsigned triple = (unsigned char)bytes[at] << 16 | (rest == 2 ? (unsigned char)bytes[at + 1] << 8 : 0);
    out += alphabet[(triple >> 18) & 63];
    out += alphabet[(triple >> 12) & 63];
    out += rest == 2 ? std::string(1, alphabet[(triple >> 6) & 63]) : std::string(pad ? "=" : "");
    if (pad) out += "=";
  }
  return out;
}

inline std::string hex(std::string_view bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

inline std::string percent(std::string_view bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += upper ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
    }
  }
  return out;
}

inline std::string percent_all(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("%{:02x}", c);
  return out;
}

inline std::string json(std::string_view text) {
  const std::string quoted = OrderedJson(std::string(text)).dump();
  return quoted.substr(1, quoted.size() - 2);
}

inline std::string json_slashes(std::string_view text) {
  std::string out;
  for (char c : json(text)) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

inline std::string json_unicode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("\\u{:04x}", c);
  return out;
}

inline std::string cased(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string split(std::string_view text, std::size_t at, std::string_view line_break) {
  return std::string(text.substr(0, at)) + std::string(line_break) + std::string(text.substr(at));
}

// Whether `text` still shows `value`: as it is in its own letter case, in hex
// of any letter case, or
// as base64 groups made of its bytes alone (at any of the three offsets);
// also once the text's line breaks (literal or JSON-escaped) and their
// indentation are left out.
inline bool shows(std::string_view text, std::string_view value) {
  std::string joined;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t mark = at;
    if (text.substr(at, 2) == "\\n" || text.substr(at, 2) == "\\r") {
      at += 2;
    } else if (text[at] == '\n' || text[at] == '\r') {
      ++at;
    }
    if (at != mark) {
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
      continue;
    }
    joined += text[at++];
  }
  if (joined != text && shows(joined, value)) return true;
  if (text.find(value) != std::string_view::npos) return true;
  if (cased(text, false).find(hex(value, false)) != std::string::npos) return true;
  for (std::size_t skip = 0; skip < 3; ++skip) {
    const std::string bytes(value.substr(skip, (value.size() - skip) / 3 * 3));
    for (const bool url : {false, true}) {
      if (text.find(base64(bytes, url, false)) != std::string::npos) return true;
    }
  }
  return false;
}

//! `value` in every form above (a value in another letter case is another
//! text, but hex has no case of its own), named; with `id`, also base64(id:value).
inline std::vector<std::pair<std::string, std::string>> every_form(const std::string& value, const std::string& id = "") {
  std::vector<std::pair<std::string, std::string>> forms = {
      {"as it is", value},
      {"JSON once", json(value)},
      {"JSON twice", json(json(value))},
      {"JSON, slashes escaped", json_slashes(value)},
      {"JSON, \\u escapes", json_unicode(value)},
      {"JSON, \\u escapes twice", json(json_unicode(value))},
      {"percent, upper hex", percent(value, true)},
      {"percent, lower hex", percent(value, false)},
      {"percent, every byte", percent_all(value)},
      {"hex, lower", hex(value, false)},
      {"hex, upper", hex(value, true)},
      {"base64", base64(value)},
      {"base64, no padding", base64(value, false, false)},
      {"base64, URL-safe", base64(value, true, false)},
      {"base64 inside a longer text, offset 0", base64("{\"k\":" + value + "\"}")},
      {"base64 inside a longer text, offset 1", base64("{\"ke\":" + value + "\"}")},
      {"base64 inside a longer text, offset 2", base64("{\"key\":" + value + "\"}")},
      {"base64 wrapped over lines", split(base64(value), 12, "\n")},
      {"split by LF", split(value, 7, "\n")},
      {"split by CRLF with indentation", split(value, 5, "\r\n        ")},
      {"split, JSON-escaped", json(split(value, 9, "\n  "))},
      {"split, tab indentation", split(value, 11, "\n\t")},
  };
  if (!id.empty()) forms.emplace_back("base64 of id:value", base64(id + ":" + value));
  return forms;
}

}  // namespace morvane::testing::secret_forms
