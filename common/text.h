// Small text helpers shared by the shell and the worker.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

//! `text` with the ASCII letters in lower case; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace morvane
