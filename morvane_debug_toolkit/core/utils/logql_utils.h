// Clean-up and validation of LogQL queries before they reach Loki: quotes
// that arrived escaped or typographic, backtick values, runs of white space
// outside quoted parts, and selectors that would match every stream.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace morvane::toolkit {

class LogQLValidationError : public ToolkitError {
 public:
  using ToolkitError::ToolkitError;
};

//! The cleaned query. With `validate`, also validates it (throwing
//! LogQLValidationError; an empty query then throws "Empty query provided").
std::string cleanup_logql_query(std::string_view query, bool validate = false);

//! (true, "") or (false, reason).
std::pair<bool, std::string> is_valid_logql_query(std::string_view query);

}  // namespace morvane::toolkit
