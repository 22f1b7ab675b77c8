// The failure that toolkit code raises: processors, executors, managers and
// utilities throw it with a text ready to show (never a credential).
#pragma once

#include <stdexcept>
#include <string>

namespace morvane::toolkit {

class ToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morvane::toolkit
