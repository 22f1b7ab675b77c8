// Strict reading of a command's JSON argument object.
//
// Keys are the camelCase names the interface sends. A missing required key, a
// value of the wrong JSON type or a number out of the target type's range is
// an ArgumentError naming the argument and the command; nothing is converted
// silently. An optional argument that is absent or null is std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace shell::platform {

using morvane::Json;

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ArgReader {
 public:
  //! `args` must be an object; null stands for an empty object.
  ArgReader(const Json& args, std::string_view command);
  //! The reader keeps a reference: the arguments must outlive it.
  ArgReader(Json&& args, std::string_view command) = delete;

  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  int64_t i64(std::string_view key) const;
  std::optional<int64_t> opt_i64(std::string_view key) const;
  int32_t i32(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  std::optional<uint16_t> opt_u16(std::string_view key) const;
  //! Any JSON object / array, copied.
  Json object(std::string_view key) const;
  std::optional<Json> opt_object(std::string_view key) const;
  Json array(std::string_view key) const;
  std::optional<Json> opt_array(std::string_view key) const;
  //! Any JSON value; required means present (null counts as present).
  Json any(std::string_view key) const;
  //! Any JSON value; absent becomes null.
  Json opt_any(std::string_view key) const;
  //! For parameters passed on as JSON: absent or null is null, otherwise the
  //! value strictly read as a 32-bit integer / a text.
  Json i32_or_null(std::string_view key) const;
  Json str_or_null(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  const Json& require(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& detail) const;
  template <class T>
  T integer(std::string_view key, const Json& value, const char* type_name) const;

  const Json* args_;
  std::string command_;
};

}  // namespace shell::platform
