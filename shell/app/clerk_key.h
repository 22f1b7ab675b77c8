// The sign-in service's publishable key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

//! The compiled-in default (a build setting, empty unless the build sets one).
std::string_view compiled_clerk_publishable_key();

//! `CLERK_PUBLISHABLE_KEY` when set and valid UTF-8 (an empty value is used
//! unchanged), else the compiled-in default. An empty key means local mode:
//! the interface continues without an account.
std::string decide_clerk_publishable_key(const std::optional<std::string>& env_value,
                                         std::string_view compiled_default);

}  // namespace shell
