/*
 * ArgReader reads typed values from a command's argument object and throws ArgumentError naming
 * the key and the command on any mismatch, which App::invoke returns as the command's error.
 * Required readers go through require, which fails only on a missing key, so an explicit null
 * reaches the type check and fails there. The opt_ readers treat a missing or null key as absent
 * and otherwise defer to the required reader. All integer readers share integer<T>, whose message
 * tells out-of-range, fractional and non-numeric values apart.
 */
#include "shell/platform/args.h"

#include <fmt/format.h>

#include "common/whole_number.h"

namespace shell::platform {

namespace {
// The reader keeps a pointer, so null args point here; any other args object must outlive the
// reader.
const Json kEmptyObject = Json::object();
}

ArgReader::ArgReader(const Json& args, std::string_view command) : args_(&args), command_(command) {
  if (args.is_null()) {
    args_ = &kEmptyObject;
  } else if (!args.is_object()) {
    // An array, text or number as args is rejected at once, before any key is read.
    throw ArgumentError(fmt::format("invalid args for command `{}`: expected an object, found {}", command_,
                                    morvane::json_type_phrase(args)));
  }
}

// Always throws, which is why callers need no return after it.
void ArgReader::fail(std::string_view key, const std::string& detail) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

// A present null counts as absent.
const Json* ArgReader::find(std::string_view key) const {
  auto it = args_->find(key);
  if (it == args_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike find, a present null is returned and left to the caller's type check.
const Json& ArgReader::require(std::string_view key) const {
  auto it = args_->find(key);
  if (it == args_->end()) fail(key, fmt::format("missing required key {}", key));
  return *it;
}

template <class T>
T ArgReader::integer(std::string_view key, const Json& value, const char* type_name) const {
  const auto read = morvane::read_whole_number<T>(value);
  switch (read.fault) {
    case morvane::WholeNumberFault::none: return read.value;
    case morvane::WholeNumberFault::out_of_range:
      // Unsigned is tested first because an unsigned value is also an integer; i32 given
      // 3000000000 gives "3000000000 is out of range for a 32-bit integer". Each fail throws, so
      // no case falls through to the next.
      if (value.is_number_unsigned()) fail(key, fmt::format("{} is out of range for {}", value.get<uint64_t>(), type_name));
      if (value.is_number_integer()) fail(key, fmt::format("{} is out of range for {}", value.get<int64_t>(), type_name));
      fail(key, fmt::format("{} is out of range for {}", value.get<double>(), type_name));
    case morvane::WholeNumberFault::fractional:
      fail(key, fmt::format("expected {}, found {}", type_name, value.get<double>()));
    case morvane::WholeNumberFault::not_a_number: break;
  }
  // A string such as "7" is not converted; it fails here with its type phrase.
  fail(key, fmt::format("expected {}, found {}", type_name, morvane::json_type_phrase(value)));
}

std::string ArgReader::str(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_string()) fail(key, fmt::format("expected a string, found {}", morvane::json_type_phrase(value)));
  return value.get<std::string>();
}

std::optional<std::string> ArgReader::opt_str(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return str(key);
}

bool ArgReader::boolean(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_boolean()) fail(key, fmt::format("expected a boolean, found {}", morvane::json_type_phrase(value)));
  return value.get<bool>();
}

std::optional<bool> ArgReader::opt_boolean(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return boolean(key);
}

double ArgReader::number(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_number()) fail(key, fmt::format("expected a number, found {}", morvane::json_type_phrase(value)));
  return value.get<double>();
}

std::optional<double> ArgReader::opt_number(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return number(key);
}

int64_t ArgReader::i64(std::string_view key) const { return integer<int64_t>(key, require(key), "a 64-bit integer"); }
std::optional<int64_t> ArgReader::opt_i64(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return i64(key);
}
int32_t ArgReader::i32(std::string_view key) const { return integer<int32_t>(key, require(key), "a 32-bit integer"); }
uint64_t ArgReader::u64(std::string_view key) const {
  return integer<uint64_t>(key, require(key), "an unsigned 64-bit integer");
}
std::optional<uint64_t> ArgReader::opt_u64(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return u64(key);
}
uint32_t ArgReader::u32(std::string_view key) const {
  return integer<uint32_t>(key, require(key), "an unsigned 32-bit integer");
}
std::optional<uint32_t> ArgReader::opt_u32(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return u32(key);
}
uint16_t ArgReader::u16(std::string_view key) const {
  return integer<uint16_t>(key, require(key), "an unsigned 16-bit integer");
}
std::optional<uint16_t> ArgReader::opt_u16(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return u16(key);
}

Json ArgReader::object(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_object()) fail(key, fmt::format("expected an object, found {}", morvane::json_type_phrase(value)));
  return value;
}

std::optional<Json> ArgReader::opt_object(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return object(key);
}

Json ArgReader::array(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_array()) fail(key, fmt::format("expected an array, found {}", morvane::json_type_phrase(value)));
  return value;
}

std::optional<Json> ArgReader::opt_array(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return array(key);
}

Json ArgReader::any(std::string_view key) const { return require(key); }

// An absent key and a present null both come back as null, so callers cannot tell them apart.
Json ArgReader::opt_any(std::string_view key) const {
  auto it = args_->find(key);
  return it == args_->end() ? Json() : *it;
}

// Absent or null gives JSON null; anything else must be a whole 32-bit number or it throws.
Json ArgReader::i32_or_null(std::string_view key) const {
  if (opt_any(key).is_null()) return nullptr;
  return i32(key);
}

// Absent or null gives JSON null; a present non-text value throws through str.
Json ArgReader::str_or_null(std::string_view key) const {
  auto text = opt_str(key);
  return text ? Json(std::move(*text)) : Json(nullptr);
}

}  // namespace shell::platform
