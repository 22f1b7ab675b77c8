// UTF-8 checks shared by the shell and the worker.
#pragma once

#include <string_view>

namespace morvane {

//! Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
//! points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace morvane
