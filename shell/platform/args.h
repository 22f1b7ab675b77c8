// Strict reading of a command's JSON argument object.
//
// Keys are the camelCase names the interface sends. A missing required key, a
// value of the wrong JSON type or a number out of the target type's range is
// an ArgumentError naming the argument and the command; nothing is converted
// silently. An optional argument that is absent or null is std::nullopt.
#pragma once

#include <string>
#include <string_view>

#include "common/arg_reader.h"
#include "common/json.h"

namespace shell::platform {

using morvane::Json;
using ArgumentError = morvane::ArgumentError;

//! A command's arguments: null counts as absent, failures name the command.
class ArgReader : public morvane::ArgReader<Json> {
 public:
  //! `args` must be an object; null stands for an empty object.
  ArgReader(const Json& args, std::string_view command)
      : morvane::ArgReader<Json>(args, {morvane::NullArg::absent, morvane::ArgWording::command}, command) {}
  //! The reader keeps a reference: the arguments must outlive it.
  ArgReader(Json&& args, std::string_view command) = delete;

  const std::string& command() const { return caller(); }
};

}  // namespace shell::platform
