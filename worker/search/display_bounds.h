// How much of an asset the index keeps for showing and a search result
// carries: one oversized asset (a description of megabytes, a name of a
// million characters) must not make every search that returns it slow and
// huge. Texts are cut at a character boundary and end with a marker; JSON
// details keep their shape with long texts and lists cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "worker/json_encoding.h"

namespace morvane::worker::search {

//! The most bytes of one text field that are stored for showing.
inline constexpr std::size_t kMaxShownTextBytes = 4096;
//! The most bytes of one text field that are searched.
inline constexpr std::size_t kMaxSearchedTextBytes = 256 * 1024;
//! The most bytes of one JSON field (details, tags) that are stored.
inline constexpr std::size_t kMaxShownJsonBytes = 16 * 1024;
//! What ends a text that was cut.
inline constexpr std::string_view kCutMarker = "… [cut]";

//! `text` when it has at most `max_bytes` bytes; else its longest prefix of
//! whole characters that leaves room for the marker, then the marker.
std::string cut_text(std::string_view text, std::size_t max_bytes);

//! `value` when its JSON text has at most `max_bytes` bytes; else the value
//! with long texts cut and long lists shortened (each cut one ends with a
//! marker text) until it fits, or, when even that is too big, an object
//! {"cut": marker, "bytes": original size}.
OrderedJson bounded_json(const OrderedJson& value, std::size_t max_bytes);

}  // namespace morvane::worker::search
