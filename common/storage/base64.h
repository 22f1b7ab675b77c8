// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding the last
// group), shared by every module that hands bytes over as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvane {

//! The base64 text of `bytes`, padded to a multiple of four characters and
//! without line breaks. Empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

//! The bytes `text` encodes. The text must be padded with "=" to a multiple of
//! four characters, hold nothing outside the alphabet (no line breaks or
//! spaces) and leave the unused bits of its last group zero; anything else is
//! an error naming what is wrong and where.
Result<std::string> base64_decode(std::string_view text);

}  // namespace morvane
