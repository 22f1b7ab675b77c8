#include "worker/json_encoding.h"

namespace morvane::worker {
namespace {

enum class InvalidText { fail, replace };

void append_scalar(std::string& out, const Json& value, InvalidText invalid) {
  const auto handler = invalid == InvalidText::fail ? Json::error_handler_t::strict : Json::error_handler_t::replace;
  try {
    out += value.dump(-1, ' ', true, handler);
  } catch (const Json::type_error& error) {
    throw EncodingError(error.what());
  }
}

void append_value(std::string& out, const Json& value, InvalidText invalid) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_scalar(out, Json(key), invalid);
        out += ": ";
        append_value(out, member, invalid);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, invalid);
      }
      out += ']';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      if (invalid == InvalidText::replace) {
        out += "null";
        return;
      }
      throw EncodingError(value.is_binary() ? "binary data cannot be encoded as JSON"
                                            : "a discarded value cannot be encoded as JSON");
    default:
      append_scalar(out, value, invalid);
  }
}

}  // namespace

std::string encode_line(const Json& value) {
  std::string out;
  append_value(out, value, InvalidText::fail);
  return out;
}

std::string encode_line_lossy(const Json& value) {
  std::string out;
  append_value(out, value, InvalidText::replace);
  return out;
}

}  // namespace morvane::worker
