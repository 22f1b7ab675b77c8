// Reads JSON text values (common/json.h) back as trees, for tests that look
// into an answer the way a reader of the worker's text does.
#pragma once

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace morvane::testing {

//! `value` with every JSON text value in it replaced by the value its text
//! holds.
inline nlohmann::ordered_json with_json_text_read(nlohmann::ordered_json value) {
  if (const auto text = json_text_in(value)) return parse_json_bounded<nlohmann::ordered_json>(*text);
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) item = with_json_text_read(std::move(item));
  }
  return value;
}

}  // namespace morvane::testing
