// Strict decoding of standard base64 text (RFC 4648 alphabet with "+" and
// "/"), as the interface sends typed input.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace shell::pty {

//! The bytes `text` encodes. The text must be padded with "=" to a multiple of
//! four characters, hold nothing outside the alphabet (no line breaks or
//! spaces) and leave the unused bits of its last group zero; anything else is
//! an error naming what is wrong and where.
morvane::Result<std::string> base64_decode(std::string_view text);

}  // namespace shell::pty
