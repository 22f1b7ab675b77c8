// Switches that only development and test builds read, so that a test can
// put a command's walls to the proof; a release build never reads them.
#pragma once

#include <optional>
#include <string>

namespace morvane::command {

//! The value of the environment variable `name` in a development build;
//! none in a release build, whatever the environment holds.
std::optional<std::string> development_hook(const char* name);

}  // namespace morvane::command
