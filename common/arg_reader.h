// Strict reading of a JSON argument object: a shell command's arguments and a
// worker method's parameters alike.
//
// A missing required key, a value of the wrong JSON type or a number that is
// not a whole number in the target type's range fails with a text that names
// the key; nothing is converted silently. Where a whole number is asked, 3.0
// is read as 3 and 3.5 is refused (common/whole_number.h). The two sides
// differ in two things only, which the policy names: what a null member
// means, and how a failure is worded.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! What a member present with the value null means.
enum class NullArg {
  //! Not given, as if absent; a null argument object stands for an empty one.
  absent,
  //! Given, as null; the argument object itself must be an object.
  kept,
};

//! How a failure is worded.
enum class ArgWording {
  //! "invalid args `key` for command `name`: expected a string, found a number"
  command,
  //! "Invalid 'key' parameter: expected a string, got a number"
  method,
};

struct ArgPolicy {
  NullArg null = NullArg::absent;
  ArgWording wording = ArgWording::command;
  //! Throws the caller's own failure type with the whole text. When null (or
  //! should it return), the reader throws ArgumentError.
  void (*raise)(const std::string& text) = nullptr;
};

//! Reads an object of `BasicJson` (the shell's Json, the worker's
//! OrderedJson). The reader keeps a reference: the arguments must outlive it.
template <class BasicJson>
class ArgReader {
 public:
  //! `caller` is the command the arguments are for, named in command-worded
  //! failures.
  ArgReader(const BasicJson& args, ArgPolicy policy, std::string_view caller = {});
  ArgReader(BasicJson&& args, ArgPolicy policy, std::string_view caller = {}) = delete;

  //! Whether the key counts as given: present, and not null unless the policy
  //! keeps null.
  bool given(std::string_view key) const;

  // Required readers fail on an absent key and on a value of another type
  // (null included). The opt_ readers give std::nullopt for an absent or null
  // key and fail on a value of another type.
  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const { return optional(key, &ArgReader::str); }
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const { return optional(key, &ArgReader::boolean); }
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const { return optional(key, &ArgReader::number); }
  int64_t i64(std::string_view key) const;
  std::optional<int64_t> opt_i64(std::string_view key) const { return optional(key, &ArgReader::i64); }
  int32_t i32(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const { return optional(key, &ArgReader::u64); }
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const { return optional(key, &ArgReader::u32); }
  uint16_t u16(std::string_view key) const;
  std::optional<uint16_t> opt_u16(std::string_view key) const { return optional(key, &ArgReader::u16); }
  //! Any JSON object / array, copied.
  BasicJson object(std::string_view key) const;
  std::optional<BasicJson> opt_object(std::string_view key) const { return optional(key, &ArgReader::object); }
  BasicJson array(std::string_view key) const;
  std::optional<BasicJson> opt_array(std::string_view key) const { return optional(key, &ArgReader::array); }
  //! Any JSON value; required means present (null counts as present).
  BasicJson any(std::string_view key) const;
  //! Any JSON value; absent becomes null.
  BasicJson opt_any(std::string_view key) const;
  //! For parameters passed on as JSON: absent or null is null, otherwise the
  //! value strictly read as a 32-bit integer / a text.
  BasicJson i32_or_null(std::string_view key) const;
  BasicJson str_or_null(std::string_view key) const;

  const std::string& caller() const { return caller_; }

 private:
  template <class T>
  std::optional<T> optional(std::string_view key, T (ArgReader::*read)(std::string_view) const) const {
    if (!non_null(key)) return std::nullopt;
    return (this->*read)(key);
  }
  //! The member as sent (null included), or nullptr when absent.
  const BasicJson* member(std::string_view key) const;
  //! The member that is not absent and not null, or nullptr.
  const BasicJson* non_null(std::string_view key) const;
  const BasicJson& require(std::string_view key) const;
  const BasicJson& typed(std::string_view key, bool (BasicJson::*is_type)() const noexcept, const char* type_name) const;
  [[noreturn]] void raise(const std::string& text) const;
  [[noreturn]] void fail(std::string_view key, const std::string& detail) const;
  [[noreturn]] void fail_type(std::string_view key, std::string_view expected, const BasicJson& value) const;
  template <class T>
  T integer(std::string_view key, const char* command_type_name) const;

  const BasicJson* args_;
  ArgPolicy policy_;
  std::string caller_;
};

extern template class ArgReader<Json>;
extern template class ArgReader<OrderedJson>;

}  // namespace morvane
