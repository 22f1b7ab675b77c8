#include "shell/app/clerk_key.h"

#ifndef MORVANE_CLERK_PUBLISHABLE_KEY
#define MORVANE_CLERK_PUBLISHABLE_KEY ""
#endif

namespace shell {

std::string_view compiled_clerk_publishable_key() { return MORVANE_CLERK_PUBLISHABLE_KEY; }

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string decide_clerk_publishable_key(const std::optional<std::string>& env_value,
                                         std::string_view compiled_default) {
  if (env_value && is_valid_utf8(*env_value)) return *env_value;
  return std::string(compiled_default);
}

}  // namespace shell
