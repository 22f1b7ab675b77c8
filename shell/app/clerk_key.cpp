/*
 * Picks the sign-in publishable key: the environment's value when present and valid UTF-8, else
 * the build's default.
 */
#include "shell/app/clerk_key.h"

#include "common/utf8.h"

#ifndef MORVANE_CLERK_PUBLISHABLE_KEY
#define MORVANE_CLERK_PUBLISHABLE_KEY ""
#endif

namespace shell {

std::string_view compiled_clerk_publishable_key() { return MORVANE_CLERK_PUBLISHABLE_KEY; }

std::string decide_clerk_publishable_key(const std::optional<std::string>& env_value,
                                         std::string_view compiled_default) {
  // Invalid UTF-8 falls back to the default instead of failing.
  if (env_value && morvane::is_valid_utf8(*env_value)) return *env_value;
  return std::string(compiled_default);
}

}  // namespace shell
