// Bytes as the interface sends them: a JSON array of numbers 0 to 255.
#pragma once

#include <string>
#include <string_view>

#include "shell/platform/args.h"

namespace shell::platform {

//! The bytes of the array argument `key`; an item that is not a byte value
//! is an ArgumentError naming its index.
std::string read_byte_array(const ArgReader& reader, std::string_view key);

//! The bytes as that same array.
Json byte_array_json(std::string_view bytes);

}  // namespace shell::platform
