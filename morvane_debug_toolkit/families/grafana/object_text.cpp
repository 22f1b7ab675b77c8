/*
 * Reads Python-style literal text (dicts, lists, tuples, texts in either quote, numbers,
 * True/False/None and their JSON spellings) into JSON through a recursive-descent reader. An error
 * records its message with the offset and unwinds with the private Stop, which
 * parse_object_literal turns into a Failure. read_variables_text tries the literal reader and
 * strict JSON in an order chosen by the text's shape. Both entry points refuse texts over
 * kMaxObjectTextBytes.
 */
#include "families/grafana/object_text.h"

#include <charconv>
#include <string>

#include "common/text.h"

namespace morvane::toolkit::grafana {

namespace {

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : text_(text) {}

  // The text must hold exactly one value: "{'a': 1} x" fails with "unexpected text after the
  // value".
  Json read_document() {
    Json value = read_value(0);
    skip_blanks();
    if (at_ < text_.size()) fail("unexpected text after the value");
    return value;
  }

  const std::string& error() const { return error_; }

 private:
  struct Stop {};

  // The message is stored before Stop is thrown, so the caller reads it through error() after
  // catching.
  [[noreturn]] void fail(std::string_view what) {
    error_ = std::string(what) + " at offset " + std::to_string(at_);
    throw Stop{};
  }

  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Blanks are skipped before looking, so every delimiter may be preceded by spaces, tabs or line
  // breaks.
  bool take(char c) {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Depth is checked before anything is read, so nesting deeper than kMaxObjectTextDepth fails
  // instead of recursing further. Tuples in parentheses become JSON arrays.
  Json read_value(int depth) {
    if (depth > kMaxObjectTextDepth) fail("nested too deeply");
    skip_blanks();
    if (at_ >= text_.size()) fail("missing value");
    const char c = text_[at_];
    if (c == '{') return read_dict(depth);
    if (c == '[') return read_sequence(depth, ']');
    if (c == '(') return read_sequence(depth, ')');
    if (c == '\'' || c == '"') return read_string();
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return read_number();
    return read_word();
  }

  Json read_dict(int depth) {
    ++at_;
    Json object = Json::object();
    while (true) {
      // Testing '}' first accepts both "{}" and a trailing comma as in "{'a': 1,}".
      if (take('}')) return object;
      Json key = read_value(depth + 1);
      std::string name;
      if (key.is_string()) {
        name = key.get<std::string>();
      } else if (key.is_number() || key.is_boolean() || key.is_null()) {
        // Scalar keys become their JSON text: {1: 'x'} gives key "1", True gives "true", None
        // gives "null". A repeated key keeps its last value.
        name = key.dump();
      } else {
        fail("a key must be a text or a number");
      }
      if (!take(':')) fail("expected ':'");
      object[name] = read_value(depth + 1);
      if (take('}')) return object;
      if (!take(',')) fail("expected ',' or '}'");
    }
  }

  Json read_sequence(int depth, char close) {
    ++at_;
    Json list = Json::array();
    while (true) {
      // Like dicts, lists accept "[]", "()" and a trailing comma, and "(1,)" becomes [1].
      if (take(close)) return list;
      list.push_back(read_value(depth + 1));
      if (take(close)) return list;
      if (!take(',')) fail(std::string("expected ',' or '") + close + "'");
    }
  }

  // Either quote opens a text and only the same quote closes it, so "it's" reads whole; raw line
  // breaks inside are kept.
  Json read_string() {
    const char quote = text_[at_++];
    std::string out;
    while (true) {
      if (at_ >= text_.size()) fail("unterminated text");
      const char c = text_[at_++];
      if (c == quote) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) fail("unterminated text");
      const char e = text_[at_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': case '\'': case '"': case '/': out.push_back(e); break;
        default:
          // Unknown escapes stay as written, as Python keeps them.
          out.push_back('\\');
          out.push_back(e);
      }
    }
  }

  // Digits, dots, e/E and a sign right after e/E are consumed, and any non-digit marks the number
  // as fractional. So "42" gives the integer 42, "1e3" gives the double 1000.0, and "1-2" stops at
  // "-", leaving trailing text that fails.
  Json read_number() {
    const size_t start = at_;
    if (text_[at_] == '+' || text_[at_] == '-') ++at_;
    bool fractional = false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c >= '0' && c <= '9') {
        ++at_;
      } else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && (text_[at_ - 1] == 'e' || text_[at_ - 1] == 'E'))) {
        fractional = true;
        ++at_;
      } else {
        break;
      }
    }
    std::string_view digits = text_.substr(start, at_ - start);
    // The plus is dropped because std::from_chars does not accept a leading "+".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!fractional) {
      int64_t whole = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
      // An integer too large for int64 fails this parse and is read again as a double below.
      if (ec == std::errc() && end == digits.data() + digits.size()) return whole;
    }
    double real = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), real);
    if (ec != std::errc() || end != digits.data() + digits.size()) fail("malformed number");
    return real;
  }

  Json read_word() {
    const size_t start = at_;
    while (at_ < text_.size() && ((text_[at_] >= 'a' && text_[at_] <= 'z') || (text_[at_] >= 'A' && text_[at_] <= 'Z')))
      ++at_;
    const std::string_view word = text_.substr(start, at_ - start);
    if (word == "True" || word == "true") return true;
    if (word == "False" || word == "false") return false;
    if (word == "None" || word == "null") return nullptr;
    // Offset is reset so the error points at the start of the word; any non-letter, such as "@",
    // makes an empty word and fails here.
    at_ = start;
    fail("unexpected character");
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

Result<Json> read_json(std::string_view text) {
  // Strict JSON is read with the same depth limit as the literal reader, and a parse failure is
  // reported as a short text instead of an exception.
  Json value = parse_json_or_discarded(text, kMaxObjectTextDepth);
  if (value.is_discarded()) return Failure{"not valid JSON"};
  return value;
}

}  // namespace

Result<Json> parse_object_literal(std::string_view text) {
  if (text.size() > kMaxObjectTextBytes) return Failure{"text longer than " + std::to_string(kMaxObjectTextBytes) + " bytes"};
  LiteralReader reader(text);
  try {
    return reader.read_document();
  } catch (...) {
    return Failure{reader.error()};
  }
}

Result<Json> read_variables_text(std::string_view text) {
  if (text.size() > kMaxObjectTextBytes) return Failure{"text longer than " + std::to_string(kMaxObjectTextBytes) + " bytes"};
  const std::string_view trimmed = trim(text);
  // A text wrapped in braces is tried as a literal first, anything else as JSON first. "{'a': 1}"
  // passes as a literal, and "['a']" fails as JSON and then passes as a literal. When both fail,
  // the first attempt's error is returned.
  const bool looks_like_object = !trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}';
  auto first = looks_like_object ? parse_object_literal(trimmed) : read_json(trimmed);
  if (first) return first;
  auto second = looks_like_object ? read_json(trimmed) : parse_object_literal(trimmed);
  if (second) return second;
  return first.failure();
}

}  // namespace morvane::toolkit::grafana
