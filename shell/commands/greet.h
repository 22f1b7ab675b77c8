#pragma once

#include <string>

namespace shell::commands {

//! "Hello, <name>! You've been greeted from Shell!"
std::string greet(const std::string& name);

}  // namespace shell::commands
