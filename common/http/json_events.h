// Reading JSON text from outside the process event by event, for a reader
// that keeps only what it needs of a large answer instead of its whole tree.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "common/result.h"

namespace morvane::http {

//! Why a parse failed, in parse_json's words: nested deeper than
//! `max_depth`, or not JSON.
Failure json_failure(bool too_deep, size_t max_depth);

//! Feeds JSON text to `reader`, a SAX reader of nlohmann's interface that
//! throws JsonTooDeep past `max_depth` levels; fails as parse_json does.
template <class Reader>
Result<void> read_json(std::string_view text, Reader& reader, size_t max_depth = kMaxJsonDepth) {
  try {
    Json::sax_parse(text, &reader);
    return {};
  } catch (const JsonTooDeep&) {
    return json_failure(true, max_depth);
  } catch (const Json::exception&) {
    return json_failure(false, max_depth);
  }
}

}  // namespace morvane::http
