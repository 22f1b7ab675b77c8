/*
 * Implements the argument reader declared alongside. Every typed getter goes through require,
 * which finds the member or fails. Then typed checks the JSON type, or integer checks that the
 * value is a whole number that fits. Any failure is worded by fail or fail_type according to the
 * policy and leaves through raise, which lets the policy's hook throw before falling back to
 * ArgumentError. The opt_ getters test non_null first, so null and absent look alike to them,
 * while given and any still see a kept null.
 */
#include "common/arg_reader.h"

#include <fmt/format.h>

#include "common/whole_number.h"

namespace morvane {

template <class BasicJson>
ArgReader<BasicJson>::ArgReader(const BasicJson& args, ArgPolicy policy, std::string_view caller)
    : args_(&args), policy_(policy), caller_(caller) {
  // With NullArg::absent, a null argument object is swapped for a function-local static empty
  // object, so later lookups find nothing instead of failing, and the static outlives every
  // reader.
  if (args.is_null() && policy_.null == NullArg::absent) {
    static const BasicJson empty_object = BasicJson::object();
    args_ = &empty_object;
  } else if (!args.is_object()) {
    raise(policy_.wording == ArgWording::command
              ? fmt::format("invalid args for command `{}`: expected an object, found {}", caller_, json_type_phrase(args))
              : fmt::format("Invalid 'params': expected an object, got {}", json_type_phrase(args)));
  }
}

template <class BasicJson>
void ArgReader<BasicJson>::raise(const std::string& text) const {
  // The hook is expected to throw; if it returns, the throw below still keeps the [[noreturn]]
  // promise.
  if (policy_.raise != nullptr) policy_.raise(text);
  throw ArgumentError(text);
}

template <class BasicJson>
void ArgReader<BasicJson>::fail(std::string_view key, const std::string& detail) const {
  raise(policy_.wording == ArgWording::command
            ? fmt::format("invalid args `{}` for command `{}`: {}", key, caller_, detail)
            : fmt::format("Invalid '{}' parameter: {}", key, detail));
}

template <class BasicJson>
void ArgReader<BasicJson>::fail_type(std::string_view key, std::string_view expected, const BasicJson& value) const {
  const char* phrase = json_type_phrase(value);
  fail(key, policy_.wording == ArgWording::command ? fmt::format("expected {}, found {}", expected, phrase)
                                                   : fmt::format("expected {}, got {}", expected, phrase));
}

template <class BasicJson>
const BasicJson* ArgReader<BasicJson>::member(std::string_view key) const {
  const auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

template <class BasicJson>
const BasicJson* ArgReader<BasicJson>::non_null(std::string_view key) const {
  const BasicJson* value = member(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

template <class BasicJson>
bool ArgReader<BasicJson>::given(std::string_view key) const {
  // Under NullArg::kept a member holding null counts as given; otherwise only a non-null member
  // does.
  return policy_.null == NullArg::kept ? member(key) != nullptr : non_null(key) != nullptr;
}

template <class BasicJson>
const BasicJson& ArgReader<BasicJson>::require(std::string_view key) const {
  const BasicJson* value = member(key);
  if (value == nullptr) {
    // Method wording has its own missing-key text, and raise never returns, so the call below is
    // reached only under command wording.
    if (policy_.wording == ArgWording::method) raise(fmt::format("Missing '{}' parameter", key));
    fail(key, fmt::format("missing required key {}", key));
  }
  return *value;
}

template <class BasicJson>
const BasicJson& ArgReader<BasicJson>::typed(std::string_view key, bool (BasicJson::*is_type)() const noexcept,
                                             const char* type_name) const {
  const BasicJson& value = require(key);
  // A present null gets past require, so it fails here as a wrong type rather than as missing.
  if (!(value.*is_type)()) fail_type(key, type_name, value);
  return value;
}

template <class BasicJson>
template <class T>
T ArgReader<BasicJson>::integer(std::string_view key, const char* command_type_name) const {
  const BasicJson& value = require(key);
  const auto read = read_whole_number<T>(value);
  if (read.fault == WholeNumberFault::none) return read.value;
  // Method wording reports range faults by sign, e.g. 5000000000 read as i32 gives "5000000000 is
  // too large". Fractional values and non-numbers both become "expected a whole number".
  if (policy_.wording == ArgWording::method) {
    if (read.fault == WholeNumberFault::out_of_range) {
      fail(key, fmt::format("{} is too {}", value.dump(), value.template get<double>() > 0 ? "large" : "small"));
    }
    fail_type(key, "a whole number", value);
  }
  // Command wording prints the value in its stored kind, so a large unsigned or signed integer is
  // not rounded through double. Every fail call is noreturn, so no case runs into the next.
  switch (read.fault) {
    case WholeNumberFault::out_of_range:
      if (value.is_number_unsigned()) {
        fail(key, fmt::format("{} is out of range for {}", value.template get<uint64_t>(), command_type_name));
      }
      if (value.is_number_integer()) {
        fail(key, fmt::format("{} is out of range for {}", value.template get<int64_t>(), command_type_name));
      }
      fail(key, fmt::format("{} is out of range for {}", value.template get<double>(), command_type_name));
    case WholeNumberFault::fractional:
      fail(key, fmt::format("expected {}, found {}", command_type_name, value.template get<double>()));
    case WholeNumberFault::none:
    case WholeNumberFault::not_a_number: break;
  }
  // Reached for a value that is not a number at all, e.g. a string asked as u16, naming the type
  // that was found.
  fail_type(key, command_type_name, value);
}

template <class BasicJson>
std::string ArgReader<BasicJson>::str(std::string_view key) const {
  return typed(key, &BasicJson::is_string, "a string").template get<std::string>();
}

template <class BasicJson>
bool ArgReader<BasicJson>::boolean(std::string_view key) const {
  return typed(key, &BasicJson::is_boolean, "a boolean").template get<bool>();
}

template <class BasicJson>
double ArgReader<BasicJson>::number(std::string_view key) const {
  return typed(key, &BasicJson::is_number, "a number").template get<double>();
}

template <class BasicJson>
int64_t ArgReader<BasicJson>::i64(std::string_view key) const {
  return integer<int64_t>(key, "a 64-bit integer");
}

template <class BasicJson>
int32_t ArgReader<BasicJson>::i32(std::string_view key) const {
  return integer<int32_t>(key, "a 32-bit integer");
}

template <class BasicJson>
uint64_t ArgReader<BasicJson>::u64(std::string_view key) const {
  return integer<uint64_t>(key, "an unsigned 64-bit integer");
}

template <class BasicJson>
uint32_t ArgReader<BasicJson>::u32(std::string_view key) const {
  return integer<uint32_t>(key, "an unsigned 32-bit integer");
}

template <class BasicJson>
uint16_t ArgReader<BasicJson>::u16(std::string_view key) const {
  return integer<uint16_t>(key, "an unsigned 16-bit integer");
}

template <class BasicJson>
BasicJson ArgReader<BasicJson>::object(std::string_view key) const {
  return typed(key, &BasicJson::is_object, "an object");
}

template <class BasicJson>
BasicJson ArgReader<BasicJson>::array(std::string_view key) const {
  return typed(key, &BasicJson::is_array, "an array");
}

template <class BasicJson>
BasicJson ArgReader<BasicJson>::any(std::string_view key) const {
  return require(key);
}

template <class BasicJson>
BasicJson ArgReader<BasicJson>::opt_any(std::string_view key) const {
  const BasicJson* value = member(key);
  // Absent yields a default-constructed value, which is null; a present null is returned as it was
  // sent.
  return value == nullptr ? BasicJson() : *value;
}

template <class BasicJson>
BasicJson ArgReader<BasicJson>::i32_or_null(std::string_view key) const {
  // The null check comes first because i32 would refuse a present null as a wrong type.
  if (!non_null(key)) return nullptr;
  return i32(key);
}

template <class BasicJson>
BasicJson ArgReader<BasicJson>::str_or_null(std::string_view key) const {
  auto text = opt_str(key);
  return text ? BasicJson(std::move(*text)) : BasicJson(nullptr);
}

// Explicit instantiations for the two JSON types the header declares extern, so the template
// bodies stay in this file.
template class ArgReader<Json>;
template class ArgReader<OrderedJson>;

}  // namespace morvane
