/*
 * Converts between YAML text and OrderedJson trees. parse_yaml loads the stream with yaml-cpp and
 * hands the single document to a Converter. The Converter walks the document recursively, counting
 * depth and visited nodes, and types untagged plain scalars through resolve_plain. emit_yaml walks
 * the tree with write_node, which double-quotes texts, leaves keys bare only when plain_key allows
 * it, optionally sorts members and spells floats with float_text. Both entry points turn
 * ConversionError and yaml-cpp exceptions into a Failure.
 */
#include "common/storage/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/utf8.h"

namespace morvane::storage {
namespace {

// A credentials file is a few levels deep and a few hundred nodes large; the
// bounds only stop hostile input (deep nesting, aliases that expand
// exponentially or refer to themselves).
constexpr int kMaxDepth = 256;
// Counts every visit, so an alias is counted once per reference, and a chain of aliases that
// doubles at each level reaches this bound quickly.
constexpr size_t kMaxNodes = 1'000'000;

// Scalar and collection tags are accepted only under this prefix, apart from the empty, '?' and
// '!' tags.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty text fails. Letters count only in base 16, so '0o19' fails on the 9 and '0xfg' on the g.
bool all_of_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [base](char c) {
    if (c >= '0' && c <= '9') return c - '0' < base;
    if (base != 16) return false;
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

//! A plain scalar as a core-schema integer, if it is one. Decimal numbers too
//! large for 64 bits become floats; octal and hexadecimal ones stay text.
std::optional<OrderedJson> core_integer(std::string_view text) {
  // Needs at least one digit after the prefix; '0x' alone falls through to the decimal test and
  // fails there. Example: '0o17' reads as 15 and '0xff' as 255.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    const int base = text[1] == 'o' ? 8 : 16;
    std::string_view digits = text.substr(2);
    if (!all_of_digits(digits, base)) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    // Values that fit are stored signed, as decimal ones are, and larger ones up to 2^64-1 stay
    // unsigned. Anything beyond makes from_chars fail, so the text is not taken as an integer.
    if (value <= static_cast<uint64_t>(INT64_MAX)) return OrderedJson(static_cast<int64_t>(value));
    return OrderedJson(value);
  }
  std::string_view unsigned_part = text;
  const bool negative = !text.empty() && text[0] == '-';
  // A lone sign leaves nothing and fails the digit check.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) unsigned_part.remove_prefix(1);
  if (!all_of_digits(unsigned_part, 10)) return std::nullopt;
  // from_chars takes a leading '-' but no '+'.
  std::string_view signed_text = negative ? text : unsigned_part;
  int64_t value = 0;
  auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error == std::errc{} && end == signed_text.data() + signed_text.size()) return OrderedJson(value);
  // Only a positive number can exceed int64 and still fit in uint64, e.g. 18446744073709551615
  // becomes unsigned.
  if (!negative) {
    uint64_t large = 0;
    auto [large_end, large_error] =
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), large);
    if (large_error == std::errc{} && large_end == unsigned_part.data() + unsigned_part.size()) {
      return OrderedJson(large);
    }
  }
  // The number is beyond uint64 or below the int64 minimum, so the digits become the nearest
  // double: '100000000000000000000' gives 1e20.
  double approximate = 0;
  std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), approximate);
  return OrderedJson(approximate);
}

//! A plain scalar as a core-schema float, if it is one:
//! [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or
//! [-+]? \.inf, or \.nan (each in three spellings).
std::optional<double> core_float(std::string_view text) {
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // Tested on the whole text, so '-.nan' is not a float and stays text.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::nan("");

  // The grammar is checked by hand first because from_chars also accepts words such as 'inf' and
  // 'nan', which must stay text here. Examples: '1.' and '.5' pass, while '.' and '1e' fail.
  size_t position = 0;
  auto skip_digits = [&] {
    size_t start = position;
    while (position < body.size() && body[position] >= '0' && body[position] <= '9') ++position;
    return position - start;
  };
  size_t mantissa_digits = skip_digits();
  if (position < body.size() && body[position] == '.') {
    ++position;
    size_t fraction_digits = skip_digits();
    if (mantissa_digits == 0 && fraction_digits == 0) return std::nullopt;
  } else if (mantissa_digits == 0) {
    return std::nullopt;
  }
  bool negative_exponent = false;
  if (position < body.size() && (body[position] == 'e' || body[position] == 'E')) {
    ++position;
    if (position < body.size() && (body[position] == '-' || body[position] == '+')) {
      negative_exponent = body[position] == '-';
      ++position;
    }
    if (skip_digits() == 0) return std::nullopt;
  }
  if (position != body.size()) return std::nullopt;

  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  // Out of range leaves `value` alone: too large is infinity, too small zero.
  if (error == std::errc::result_out_of_range) value = negative_exponent ? 0.0 : HUGE_VAL;
  else if (error != std::errc{}) return std::nullopt;
  return negative ? -value : value;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}
std::optional<bool> core_boolean(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// Words are checked before numbers, and integers before floats, so '10' is an integer and '1e3' a
// float (1000.0). 'yes' matches nothing and stays text.
OrderedJson resolve_plain(const std::string& text) {
  if (is_null_word(text)) return nullptr;
  if (auto boolean = core_boolean(text)) return *boolean;
  if (auto integer = core_integer(text)) return std::move(*integer);
  if (auto number = core_float(text)) return *number;
  return text;
}

class Converter {
 public:
  // Both bounds are checked before the node is read, so a deep or overlarge document stops at the
  // first node past either limit.
  OrderedJson convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) throw ConversionError("the document is nested too deeply");
    if (++nodes_ > kMaxNodes) throw ConversionError("the document expands to too many values");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node, tag);
      case YAML::NodeType::Sequence: {
        check_collection_tag(tag, "seq");
        OrderedJson list = OrderedJson::array();
        for (const auto& item : node) list.push_back(convert(item, depth + 1));
        return list;
      }
      case YAML::NodeType::Map: {
        check_collection_tag(tag, "map");
        OrderedJson mapping = OrderedJson::object();
        for (const auto& member : node) {
          // A null key is stored as the text 'null', while a sequence or mapping used as a key is
          // refused.
          if (!member.first.IsScalar() && !member.first.IsNull()) {
            throw ConversionError(mark_text(member.first) + "a mapping key must be a scalar");
          }
          // A later duplicate replaces the value and keeps the first place.
          mapping[member.first.IsNull() ? std::string("null") : member.first.Scalar()] =
              convert(member.second, depth + 1);
        }
        return mapping;
      }
    }
    return nullptr;
  }

 private:
  static std::string mark_text(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    // Nodes without a position give no prefix. yaml-cpp's 0-based line and column are shown
    // 1-based.
    if (mark.is_null()) return "";
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
  }

  [[noreturn]] static void unsupported(const YAML::Node& node, const std::string& tag) {
    throw ConversionError(mark_text(node) + "unsupported tag " + tag + " (only plain data is read)");
  }

  // The length test makes the prefix and the kind meet exactly. 'tag:yaml.org,2002:seq' passes,
  // while 'tag:yaml.org,2002:omap' ends with 'map' but is one character too long and fails.
  static void check_collection_tag(const std::string& tag, std::string_view kind) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (tag.size() == kCoreTagPrefix.size() + kind.size() && tag.starts_with(kCoreTagPrefix) &&
        tag.ends_with(kind)) {
      return;
    }
    throw ConversionError("unsupported tag " + tag + " (only plain data is read)");
  }

  static OrderedJson scalar(const YAML::Node& node, const std::string& tag) {
    const std::string& text = node.Scalar();
    // No tag or '?' means a plain scalar, typed by its content.
    if (tag == "?" || tag.empty()) return resolve_plain(text);
    if (tag == "!") return text;  // quoted or block scalar
    if (!tag.starts_with(kCoreTagPrefix)) unsupported(node, tag);
    const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (name == "str") return text;
    // Each core tag accepts only text of its own kind, and anything else falls to the mismatch
    // error below. Example: !!int 12 gives 12, while !!int abc fails.
    if (name == "null" && is_null_word(text)) return nullptr;
    if (name == "bool") {
      if (auto boolean = core_boolean(text)) return *boolean;
    }
    if (name == "int") {
      if (auto integer = core_integer(text)) return std::move(*integer);
    }
    if (name == "float") {
      // An integer under a float tag becomes a double: !!float 3 gives 3.0.
      if (auto integer = core_integer(text)) return integer->get<double>();
      if (auto number = core_float(text)) return *number;
    }
    if (name == "null" || name == "bool" || name == "int" || name == "float") {
      throw ConversionError(mark_text(node) + "the value does not match its tag " + tag);
    }
    // Any other name under the prefix, such as binary, is refused as unsupported.
    unsupported(node, tag);
  }

  // Counts nodes over one whole conversion; parse_yaml makes a fresh Converter for each call.
  size_t nodes_ = 0;
};

// Thrown as ConversionError, so emit_yaml reports it as a Failure before the emitter sees the
// text.
void check_text(const std::string& text) {
  if (!is_valid_utf8(text)) throw ConversionError("a text is not valid UTF-8");
}

//! Keys that read back as themselves when written plain: identifiers that no
//! YAML reader (1.1 or 1.2) takes for a null or a boolean.
bool plain_key(const std::string& key) {
  // Keys must look like identifiers: 'max_age' stays bare, while '9200', 'a-b' or an empty key are
  // quoted.
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  std::string lower = key;
  // Compared in lower case, so 'Yes', 'ON' and 'N' are also quoted, which keeps YAML 1.1 readers
  // from taking them as booleans.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kReserved[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  return std::none_of(std::begin(kReserved), std::end(kReserved), [&](const char* word) { return lower == word; });
}

//! The shortest text that reads back as the same double, always with a
//! fraction or an exponent so that it stays a float.
std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buffer[64];
  // to_chars without a format gives the shortest round-trip form. 1.0 comes out as '1' and gets
  // '.0' appended, while 1e+20 already holds an 'e'.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc{} ? end : buffer);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void write_node(YAML::Emitter& out, const OrderedJson& value, const YamlWriteOptions& options) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      out << YAML::Null;
      return;
    case OrderedJson::value_t::boolean:
      out << value.get<bool>();
      return;
    case OrderedJson::value_t::number_integer:
      out << value.get<int64_t>();
      return;
    case OrderedJson::value_t::number_unsigned:
      out << value.get<uint64_t>();
      return;
    case OrderedJson::value_t::number_float:
      out << float_text(value.get<double>());
      return;
    case OrderedJson::value_t::string:
      // Checked before writing, so invalid UTF-8 anywhere fails the whole call.
      check_text(value.get_ref<const std::string&>());
      out << YAML::DoubleQuoted << value.get_ref<const std::string&>();
      return;
    case OrderedJson::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) write_node(out, item, options);
      out << YAML::EndSeq;
      return;
    case OrderedJson::value_t::object: {
      // Pointers into the const tree stay valid while writing, and collecting them lets the
      // members be sorted without copying.
      std::vector<std::pair<const std::string*, const OrderedJson*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (options.sort_keys) {
        // stable_sort keeps equal keys in their tree order, and the ordering is std::string's byte
        // comparison.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& left, const auto& right) { return *left.first < *right.first; });
      }
      out << YAML::BeginMap;
      for (const auto& [key, member] : members) {
        check_text(*key);
        out << YAML::Key;
        // Keys that plain_key refuses are double-quoted so they read back as the same text.
        if (!plain_key(*key)) out << YAML::DoubleQuoted;
        out << *key << YAML::Value;
        write_node(out, *member, options);
      }
      out << YAML::EndMap;
      return;
    }
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
      // Binary values and discarded results have no YAML spelling here and fail the call.
      throw ConversionError(std::string("cannot write ") + value.type_name() + " as YAML");
  }
}

}  // namespace

Result<OrderedJson> parse_yaml(std::string_view text) {
  try {
    // The whole stream is parsed before the number of documents is checked.
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) return Failure{"expected a single document in the stream"};
    // Text with no document, such as an empty text, reads as null.
    if (documents.empty()) return OrderedJson(nullptr);
    return Converter().convert(documents.front(), 0);
  } catch (const YAML::Exception& error) {
    return Failure{error.what()};
  } catch (const ConversionError& error) {
    return Failure{error.what()};
  }
}

Result<std::string> emit_yaml(const OrderedJson& value, const YamlWriteOptions& options) {
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    write_node(out, value, options);
    if (!out.good()) return Failure{out.GetLastError()};
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (const YAML::Exception& error) {
    return Failure{error.what()};
  } catch (const ConversionError& error) {
    return Failure{error.what()};
  }
}

}  // namespace morvane::storage
