// Texts the data-store processors and managers make of what a store
// answered: a cell's value as text, and an error text with the connection's
// password taken out.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::toolkit {

//! A string as it is, anything else as compact JSON.
inline std::string store_value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

//! `text` with every occurrence of `secret` replaced by "***"; secrets
//! shorter than three characters are left (they would mangle any text).
inline std::string without_secret(std::string text, std::string_view secret) {
  if (secret.size() < 3) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace morvane::toolkit
