// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding the last
// group), shared by every module that hands bytes over as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

//! The base64 text of `bytes`, padded to a multiple of four characters and
//! without line breaks. Empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

}  // namespace morvane
