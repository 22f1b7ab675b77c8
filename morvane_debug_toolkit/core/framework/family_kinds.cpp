/*
 * Reads single processor arguments from a connection's credentials; credentials that are missing
 * or not an object read as if the argument were absent.
 */
#include "core/framework/family_kinds.h"

#include "common/text.h"

namespace morvane::toolkit {

std::string key_text(const Json& credentials, const char* name, const std::string& fallback) {
  const auto found = credentials.is_object() ? credentials.find(name) : credentials.end();
  if (found == credentials.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

bool key_flag(const Json& credentials, const char* name) {
  const auto found = credentials.is_object() ? credentials.find(name) : credentials.end();
  if (found == credentials.end()) return true;
  if (found->is_boolean()) return found->get<bool>();
  // Any other value keeps the flag on, so the number 0 or the text "no" both give true.
  return !(found->is_string() && ascii_lower(found->get<std::string>()) == "false");
}

}  // namespace morvane::toolkit
