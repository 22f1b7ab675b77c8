#include "worker/json_encoding.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/heap.h"
#include "common/json_scan.h"
#include "common/memory.h"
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

//! Appends `text` quoted and escaped exactly as the JSON library writes a
//! text with every non-ASCII character escaped, without building a value.
//! Text that is not UTF-8 is left to the library, whose handler fails or
//! replaces.
void append_text(std::string& out, std::string_view text, InvalidText invalid) {
  if (append_ascii_json_string(out, text)) return;
  append_scalar(out, OrderedJson(std::string(text)), invalid);
}

void append_float(std::string& out, double number);
void append_json_text_value(std::string& out, std::string_view text, InvalidText invalid, std::optional<int> depth);

//! Whether the JSON text values being written lie in a value that goes once
//! its line is written: their pages are then given back as they are copied.
enum class TextValues { kept, given_back };

void append_value(std::string& out, const OrderedJson& value, InvalidText invalid,
                  TextValues texts = TextValues::kept) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, key, invalid);
        out += ": ";
        append_value(out, member, invalid, texts);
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
        append_value(out, item, invalid, texts);
      }
      out += ']';
      return;
    }
    case OrderedJson::value_t::binary:
      if (const auto text = json_text_in(value)) {
        // Already in this form.
        if (texts == TextValues::given_back && text->size() >= kLargeMessageBytes) {
          append_giving_back(out, *text);
        } else {
          out += *text;
        }
        return;
      }
      [[fallthrough]];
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
    case OrderedJson::value_t::binary:
      if (const auto text = json_text_in(value)) {
        append_json_text_value(out, *text, invalid, depth);
        return;
      }
      append_value(out, value, invalid);
      return;
    default:
      append_value(out, value, invalid);
  }
}

// Reads the text of a JSON text value event by event, without a tree, and
// writes the value it holds as append_value (no `depth`) or append_indented
// (from `depth`) writes the same value. `edit`, when given, may change each
// text value (keys stay) before it is written and answers how many changes
// it made; with no `out` the text is only read, for those answers.
class JsonTextRewriter {
 public:
  using Edit = std::function<std::size_t(const JsonTextPlace&, std::string&)>;

  JsonTextRewriter(std::string* out, InvalidText invalid, std::optional<int> depth, const Edit* edit)
      : out_(out), invalid_(invalid), depth_(depth), edit_(edit) {}

  std::size_t edits() const { return edits_; }

  //! Keeps at most the first `keep` bytes written (and a little more in
  //! between), counting the rest: a large value's head and length without
  //! its whole text.
  void keep_head(std::size_t keep) { keep_ = keep; }
  //! How many bytes were written past what was kept.
  std::size_t dropped() const { return dropped_; }

  //! Hands what was written to `take` (and lets it go) whenever it passes
  //! about a megabyte; the caller hands over the rest at the end.
  void pass_on(const std::function<void(std::string_view)>* take) { take_ = take; }
  //! Writes fractional numbers as the JSON library's own printer does
  //! rather than as encode_indented does.
  void library_floats() { library_floats_ = true; }

  bool null() { return scalar(OrderedJson(nullptr)); }
  bool boolean(bool value) { return scalar(OrderedJson(value)); }
  bool number_integer(OrderedJson::number_integer_t value) { return scalar(OrderedJson(value)); }
  bool number_unsigned(OrderedJson::number_unsigned_t value) { return scalar(OrderedJson(value)); }
  bool number_float(OrderedJson::number_float_t value, const std::string& /*text*/) {
    if (depth_ && out_ != nullptr && !library_floats_) {
      before_value();
      append_float(*out_, value);
      bound();
      return true;
    }
    return scalar(OrderedJson(value));
  }
  bool string(std::string& value) {
    if (edit_ != nullptr) {
      JsonTextPlace place;
      place.name = after_key_ ? std::string_view(key_) : std::string_view();
      if (!containers_.empty()) {
        place.container_name = containers_.back().name;
        place.container = containers_.back().serial;
        if (containers_.size() >= 2) place.outer = containers_[containers_.size() - 2].serial;
      }
      edits_ += (*edit_)(place, value);
    }
    before_value();
    if (out_ != nullptr) append_text(*out_, value, invalid_);
    bound();
    return true;
  }
  bool binary(OrderedJson::binary_t& /*value*/) { throw EncodingError("binary data cannot be encoded as JSON"); }

  bool start_object(std::size_t /*size*/) {
    enter();
    return open('{');
  }
  bool start_array(std::size_t /*size*/) {
    enter();
    return open('[');
  }
  bool end_object() {
    if (edit_ != nullptr && !containers_.empty()) containers_.pop_back();
    return close('}');
  }
  bool end_array() {
    if (edit_ != nullptr && !containers_.empty()) containers_.pop_back();
    return close(']');
  }

  bool key(std::string& name) {
    next_item();
    if (edit_ != nullptr) key_ = name;
    if (out_ != nullptr) {
      append_text(*out_, name, invalid_);
      *out_ += ": ";
    }
    after_key_ = true;
    bound();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw EncodingError(std::string("a JSON text value does not hold JSON: ") + error.what());
  }

 private:
  bool scalar(const OrderedJson& value) {
    before_value();
    if (out_ != nullptr) append_value(*out_, value, invalid_);
    bound();
    return true;
  }

  // A container opens: where it stands, for the edits of the texts in it.
  void enter() {
    if (edit_ == nullptr) return;
    containers_.push_back({++serial_, after_key_ ? key_ : std::string()});
  }

  // Past the kept head (and some room, so that it is not cut at every
  // event), what was written is counted and let go.
  void bound() {
    constexpr std::size_t kRoom = 64 * 1024;
    constexpr std::size_t kPassOn = 1 << 20;
    if (take_ != nullptr && out_ != nullptr && out_->size() >= kPassOn) {
      (*take_)(*out_);
      out_->clear();
      return;
    }
    if (out_ == nullptr || out_->size() <= keep_ || out_->size() - keep_ <= kRoom) return;
    dropped_ += out_->size() - keep_;
    out_->resize(keep_);
  }

  // The separator and line break before an item of the open container (an
  // object's member comes after its key, which had them).
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!empty_.empty()) next_item();
  }

  void next_item() {
    const bool first = empty_.back();
    empty_.back() = false;
    if (out_ == nullptr) return;
    if (depth_) {
      if (!first) *out_ += ',';
      append_line_break(*out_, *depth_ + static_cast<int>(empty_.size()));
    } else if (!first) {
      *out_ += ", ";
    }
  }

  bool open(char bracket) {
    before_value();
    if (empty_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) throw EncodingError("a JSON text value nests too deeply");
    empty_.push_back(true);
    if (out_ != nullptr) *out_ += bracket;
    bound();
    return true;
  }

  bool close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    if (out_ == nullptr) return true;
    if (depth_ && !empty) append_line_break(*out_, *depth_ + static_cast<int>(empty_.size()));
    *out_ += bracket;
    bound();
    return true;
  }

  std::string* out_;
  InvalidText invalid_;
  std::optional<int> depth_;
  const Edit* edit_;
  std::string key_;  // the member whose value comes next
  struct Container {
    std::size_t serial;
    std::string name;
  };
  std::vector<Container> containers_;  // the open ones, when editing
  std::size_t serial_ = 0;
  std::vector<bool> empty_;  // per open container: no item yet
  bool after_key_ = false;
  std::size_t edits_ = 0;
  std::size_t keep_ = std::string::npos;
  std::size_t dropped_ = 0;
  const std::function<void(std::string_view)>* take_ = nullptr;
  bool library_floats_ = false;
};

void append_json_text_value(std::string& out, std::string_view text, InvalidText invalid, std::optional<int> depth) {
  const std::size_t start = out.size();
  try {
    JsonTextRewriter rewriter(&out, invalid, depth, nullptr);
    OrderedJson::sax_parse(text, &rewriter);
  } catch (const EncodingError&) {
    if (invalid == InvalidText::fail) throw;
    out.resize(start);
    out += "null";
  }
}

}  // namespace

std::size_t edit_json_text_strings(OrderedJson& value,
                                   const std::function<std::size_t(const JsonTextPlace&, std::string&)>& edit) {
  const auto text = json_text_in(value);
  if (!text) return 0;
  // Read once to count; the text is written again only when it changes.
  JsonTextRewriter counter(nullptr, InvalidText::replace, std::nullopt, &edit);
  OrderedJson::sax_parse(*text, &counter);
  if (counter.edits() == 0) return 0;
  std::string edited;
  edited.reserve(text->size());
  JsonTextRewriter writer(&edited, InvalidText::replace, std::nullopt, &edit);
  OrderedJson::sax_parse(*text, &writer);
  value = json_text_value<OrderedJson>({edited.begin(), edited.end()});
  return counter.edits();
}

void append_json_text(std::string& out, std::string_view text) { append_text(out, text, InvalidText::fail); }

void append_json_text_lossy(std::string& out, std::string_view text) { append_text(out, text, InvalidText::replace); }

namespace {

//! The bytes of the JSON text values within `value`, which a line holds as
//! they are.
std::size_t json_text_bytes(const OrderedJson& value) {
  if (value.is_binary()) {
    const auto text = json_text_in(value);
    return text ? text->size() : 0;
  }
  if (!value.is_structured()) return 0;
  std::size_t bytes = 0;
  for (const auto& item : value) bytes += json_text_bytes(item);
  return bytes;
}

//! A line's text. When it copies large JSON text values its room is made at
//! once for them (and some more for what surrounds them): a result of many
//! megabytes is never held twice while its line grows.
std::string encoded_line(const OrderedJson& value, InvalidText invalid, TextValues texts = TextValues::kept) {
  std::string out;
  if (const std::size_t bytes = json_text_bytes(value); bytes >= kLargeMessageBytes) out.reserve(bytes + 64 * 1024);
  append_value(out, value, invalid, texts);
  return out;
}

}  // namespace

std::string encode_line(const OrderedJson& value) { return encoded_line(value, InvalidText::fail); }

std::string encode_line_lossy(const OrderedJson& value) { return encoded_line(value, InvalidText::replace); }

std::string encode_line_lossy_taking(OrderedJson&& value) {
  const OrderedJson taken = std::move(value);
  return encoded_line(taken, InvalidText::replace, TextValues::given_back);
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

namespace {

// Writes JSON text that json_value_length accepted (valid UTF-8) indented,
// exactly as JsonTextRewriter writes it from the parser's events (depth 0,
// the library's floats), reading the text itself: a string's runs of plain
// characters are copied as they are instead of being decoded character by
// character and escaped again, so a result of megabytes in one string reads
// in a few milliseconds. Numbers other than plain integers are read by the
// JSON library, one at a time.
class DirectIndenter {
 public:
  DirectIndenter(std::string_view text, const std::function<void(std::string_view)>& take)
      : text_(text), take_(take) {}

  void write(std::size_t at) {
    at_ = at;
    value(0);
    if (!out_.empty()) take_(out_);
  }

 private:
  static constexpr std::size_t kPassOn = 1 << 20;

  void pass_on() {
    if (out_.size() < kPassOn) return;
    take_(out_);
    out_.clear();
  }

  void blanks() { at_ += json_blank_length(text_.substr(at_)); }

  void value(int depth) {
    const char first = text_[at_];
    if (first == '{' || first == '[') {
      container(depth);
    } else if (first == '"') {
      string();
    } else {
      scalar();
    }
  }

  void container(int depth) {
    const char open = text_[at_];
    const char close = open == '{' ? '}' : ']';
    ++at_;
    blanks();
    out_ += open;
    if (text_[at_] == close) {
      ++at_;
      out_ += close;
      return;
    }
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      append_line_break(out_, depth + 1);
      if (open == '{') {
        string();
        blanks();
        ++at_;  // the colon
        blanks();
        out_ += ": ";
      }
      value(depth + 1);
      pass_on();
      blanks();
      if (text_[at_++] != ',') break;  // else the closing bracket
      blanks();
    }
    append_line_break(out_, depth);
    out_ += close;
  }

  // A string, its escapes decoded and the text escaped again as
  // append_ascii_json_string does, a run at a time.
  void string() {
    ++at_;  // the opening quote
    out_ += '"';
    std::size_t quote = text_.find('"', at_);
    for (;;) {
      const std::size_t slash = next_slash();
      if (quote < slash) break;
      plain(text_.substr(at_, slash - at_));
      const char escaped = text_[slash + 1];
      if (escaped == 'u') {
        unsigned code_point = unit_at(slash + 2);
        at_ = slash + 6;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (unit_at(at_ + 2) - 0xDC00);
          at_ += 6;
        }
        char bytes[4];
        plain(std::string_view(bytes, write_utf8(code_point, bytes)));
      } else {
        // The library writes these characters with the same two-character
        // escapes; a solidus needs none.
        if (escaped == '/') {
          out_ += '/';
        } else {
          out_.append(text_.data() + slash, 2);
        }
        at_ = slash + 2;
      }
      if (quote < at_) quote = text_.find('"', at_);  // the quote was escaped
    }
    plain(text_.substr(at_, quote - at_));
    at_ = quote + 1;
    out_ += '"';
  }

  // Text of a string without escapes, handed on a megabyte at a time.
  void plain(std::string_view text) {
    while (text.size() > kPassOn) {
      std::size_t cut = kPassOn;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      append_ascii_json_escaped(out_, text.substr(0, cut));
      text.remove_prefix(cut);
      pass_on();
    }
    append_ascii_json_escaped(out_, text);
  }

  // The first backslash at or after at_, searched again only once passed:
  // a text with few backslashes is not read to its end for every string.
  std::size_t next_slash() {
    if (slash_ != std::string_view::npos && (!slash_searched_ || slash_ < at_)) {
      slash_ = text_.find('\\', at_);
      slash_searched_ = true;
    }
    return slash_;
  }

  unsigned unit_at(std::size_t at) const {
    unsigned unit = 0;
    for (std::size_t digit = at; digit < at + 4; ++digit) {
      const char c = text_[digit];
      unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
  }

  // A number or a literal: plain integers and literals as they are written,
  // any other number as the library reads and writes it.
  void scalar() {
    const std::size_t length = json_value_length(text_.substr(at_), 0);
    const std::string_view token = text_.substr(at_, length);
    at_ += length;
    const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
    const bool plain_integer = !digits.empty() && digits.size() <= 18 &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos &&
                               (digits.front() != '0' || token == "0");
    if (plain_integer || token == "true" || token == "false" || token == "null") {
      out_ += token;
      return;
    }
    OrderedJson number;
    try {
      number = OrderedJson::parse(token);
    } catch (const OrderedJson::exception& error) {
      // Past what a double holds: the parser refuses the text.
      throw EncodingError(std::string("a JSON text value does not hold JSON: ") + error.what());
    }
    append_value(out_, number, InvalidText::replace);
  }

  std::string_view text_;
  const std::function<void(std::string_view)>& take_;
  std::size_t at_ = 0;
  std::size_t slash_ = 0;
  bool slash_searched_ = false;
  std::string out_;
};

// Writes `text` with DirectIndenter when it is JSON it reads: valid UTF-8,
// one value accepted by json_value_length within kMaxJsonDepth, blanks
// around it. Answers false, having handed nothing on, for any other text;
// throws EncodingError for a number the parser refuses (past a double's
// range), as the parser would fail on it.
bool write_indented_directly(std::string_view text, const std::function<void(std::string_view)>& take) {
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return false;
  const std::size_t at = json_blank_length(text);
  const std::size_t length = json_value_length(text.substr(at), kMaxJsonDepth);
  if (length == 0 || at + length + json_blank_length(text.substr(at + length)) != text.size()) return false;
  DirectIndenter(text, take).write(at);
  return true;
}

}  // namespace

bool write_indented_json_text(std::string_view text, const std::function<void(std::string_view)>& take) {
  try {
    if (write_indented_directly(text, take)) return true;
  } catch (const EncodingError&) {
    return false;
  }
  std::string buffer;
  JsonTextRewriter rewriter(&buffer, InvalidText::replace, 0, nullptr);
  rewriter.library_floats();
  rewriter.pass_on(&take);
  try {
    OrderedJson::sax_parse(text, &rewriter);
  } catch (const EncodingError&) {
    return false;
  }
  if (!buffer.empty()) take(buffer);
  return true;
}

IndentedHead indented_head_of_line(std::string_view line, std::size_t keep) {
  IndentedHead written;
  JsonTextRewriter rewriter(&written.head, InvalidText::replace, 0, nullptr);
  rewriter.keep_head(keep);
  try {
    OrderedJson::sax_parse(line, &rewriter);
  } catch (const EncodingError&) {
    written.head = "null";
    written.size = written.head.size();
    return written;
  }
  written.size = rewriter.dropped() + written.head.size();
  if (written.head.size() > keep) written.head.resize(keep);
  return written;
}

}  // namespace morvane::worker
