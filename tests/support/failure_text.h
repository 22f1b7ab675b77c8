// The text of the failure a call throws, for tests that compare fixed error
// texts in tables.
#pragma once

#include <functional>
#include <string>

namespace morvane::testing {

//! What `body` throws as `Error`, or "(no failure)" when it returns.
template <class Error>
std::string failure_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no failure)";
}

}  // namespace morvane::testing
