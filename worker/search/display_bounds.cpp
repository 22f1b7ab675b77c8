/*
 * Shrinks a JSON value until its encoded line fits a byte bound. bounded_json measures the value
 * and returns it as it is when it fits. Otherwise it tries three ever tighter sets of limits
 * through shrunk and keeps the first result that fits. shrunk walks the value recursively, cutting
 * strings and keys with cut_text and shortening arrays and objects to max_items, each followed by
 * a marker. When nothing fits, a small stub names the original size instead.
 */
#include "worker/search/display_bounds.h"

#include <string>

namespace morvane::worker::search {

namespace {

std::size_t encoded_size(const OrderedJson& value) { return encode_line_lossy(value).size(); }

OrderedJson shrunk(const OrderedJson& value, std::size_t max_text, std::size_t max_items, int depth) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.size() > max_text ? OrderedJson(cut_text(text, max_text)) : value;
  }
  // depth drops by one per level: called with 5, a non-empty container nested five levels down
  // becomes the marker, while empty containers are kept.
  if (depth == 0 && value.is_structured() && !value.empty()) return OrderedJson(std::string(kCutMarker));
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (std::size_t i = 0; i < value.size() && i < max_items; ++i) {
      out.push_back(shrunk(value[i], max_text, max_items, depth - 1));
    }
    // The marker is an extra element, so a cut array holds max_items + 1 entries.
    if (value.size() > max_items) out.push_back(std::string(kCutMarker));
    return out;
  }
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    std::size_t kept = 0;
    for (const auto& [key, item] : value.items()) {
      // The member after the first max_items stops the copy; the marker key counts those dropped,
      // e.g. 30 members with max_items 25 gives 5.
      if (kept++ == max_items) {
        out[std::string(kCutMarker)] = value.size() - max_items;
        break;
      }
      out[cut_text(key, max_text)] = shrunk(item, max_text, max_items, depth - 1);
    }
    return out;
  }
  return value;
}

}  // namespace

OrderedJson bounded_json(const OrderedJson& value, std::size_t max_bytes) {
  const std::size_t size = encoded_size(value);
  if (size <= max_bytes) return value;
  struct Limits {
    std::size_t text, items;
    int depth;
  };
  // Texts go 1024, 256, 64 bytes; items 100, 25, 8; depth 12, 8, 5.
  for (const Limits limits : {Limits{1024, 100, 12}, Limits{256, 25, 8}, Limits{64, 8, 5}}) {
    OrderedJson candidate = shrunk(value, limits.text, limits.items, limits.depth);
    if (encoded_size(candidate) <= max_bytes) return candidate;
  }
  return OrderedJson{{"cut", std::string(kCutMarker)}, {"bytes", size}};
}

}  // namespace morvane::worker::search
