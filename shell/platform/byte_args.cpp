/*
 * Converts between byte strings and the JSON arrays of numbers that carry them in command
 * arguments, rejecting any item that is not an integer from 0 to 255.
 */
#include "shell/platform/byte_args.h"

#include <fmt/format.h>

namespace shell::platform {

std::string read_byte_array(const ArgReader& reader, std::string_view key) {
  const Json values = reader.array(key);
  std::string bytes;
  bytes.reserve(values.size());
  for (size_t index = 0; index < values.size(); ++index) {
    const Json& value = values[index];
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 255) {
      throw ArgumentError(
          fmt::format("invalid args `{}` for command `{}`: item {} is {}, expected a byte value 0 to 255", key,
                      reader.command(), index, morvane::to_json_text(value)));
    }
    bytes.push_back(static_cast<char>(value.get<int64_t>()));
  }
  return bytes;
}

Json byte_array_json(std::string_view bytes) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(bytes.size());
  // Each char goes through unsigned char, so a byte such as 0xff becomes 255 rather than a
  // negative number.
  for (char byte : bytes) array.push_back(static_cast<unsigned char>(byte));
  return array;
}

}  // namespace shell::platform
