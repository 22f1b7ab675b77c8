/*
 * Reads an environment variable only when built with MORVANE_DEVELOPMENT defined, and otherwise
 * always answers none.
 */
#include "common/command/development_hooks.h"

#include <cstdlib>

namespace morvane::command {

std::optional<std::string> development_hook([[maybe_unused]] const char* name) {
#ifdef MORVANE_DEVELOPMENT
  if (const char* value = std::getenv(name); value != nullptr) return std::string(value);
#endif
  return std::nullopt;
}

}  // namespace morvane::command
