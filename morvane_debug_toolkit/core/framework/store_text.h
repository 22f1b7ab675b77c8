// Texts the data-store processors and managers make of what a store
// answered: a cell's value as text, and an error text with the connection's
// secrets taken out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace morvane::toolkit {

//! A string as it is, anything else as compact JSON.
inline std::string store_value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

//! `text` with every non-empty secret replaced by "[hidden]": for driver and
//! server texts that might quote a password or a connection string. Even a
//! short secret is hidden: a mangled text is better than a leaked password.
inline std::string hide_secrets(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMark = "[hidden]";
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search goes on past the mark, which may itself hold the secret.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  }
  return text;
}

}  // namespace morvane::toolkit
