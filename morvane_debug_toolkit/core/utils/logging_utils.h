// Call logging for the toolkit's extractors: each logged call draws an id of
// 32 hex digits and logs its arguments before, and its result or failure
// after. Arguments and results are cut to 1 KB, and the values of members
// whose names speak of a token, secret, password or key are hidden.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json.h"

namespace morvane::toolkit {

inline constexpr size_t kLoggedValueLimit = 1024;

//! 32 random lower-case hex digits.
std::string new_call_id();

//! `value` as JSON text for a log: members named like a credential redacted
//! at any depth, then cut to kLoggedValueLimit bytes.
std::string loggable(const Json& value);

//! `message` on one line: every line break becomes a blank.
std::string single_line(std::string_view message);

//! One logged call: logs "Call ID: <id> Function '<name>', args: ..., kwargs:
//! ..." when made, then response() or failure().
class FunctionCallLog {
 public:
  FunctionCallLog(std::string_view name, const Json& args, const Json& kwargs);
  //! "Call ID: <id> Function '<name>' response: <result>".
  void response(const Json& result) const;
  //! "Call ID: <id> Function '<name>' raised a runtime exception: <what>",
  //! at error level.
  void failure(std::string_view what) const;
  const std::string& call_id() const { return id_; }

 private:
  std::string id_;
  std::string name_;
};

//! Runs `body` between the logs of one call and passes its result (JSON, or
//! nothing for void) or failure on.
template <class Body>
auto log_function_call(std::string_view name, const Json& args, const Json& kwargs, Body&& body)
    -> decltype(body()) {
  FunctionCallLog call(name, args, kwargs);
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      call.response(nullptr);
    } else {
      auto result = body();
      call.response(Json(result));
      return result;
    }
  } catch (const std::exception& error) {
    call.failure(error.what());
    throw;
  }
}

}  // namespace morvane::toolkit
