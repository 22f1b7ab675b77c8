// Small readers shared by the extractors of the cluster and cloud families:
// vendor answers are read member by member, and anything missing or of
// another type reads as the empty value of the kind the asset expects.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/framework/source_metadata_extractor.h"
#include "core/utils/logging_utils.h"

namespace morvane::toolkit::extractors {

//! The most tables, collections, indices or objects of one kind that one
//! extraction gathers; past it the walk stops and tells the cut.
inline constexpr size_t kMaxExtractedItems = 5000;
//! The most pages one listing is followed over.
inline constexpr int kMaxExtractedPages = 100;

//! Thrown by a walk that reached its bound: what was gathered before stays,
//! and the cut is recorded as the method's failure, in the one shape of
//! core/framework/walk_bound.h: "stopped at <bound> <what>; <unread> more
//! were not listed", or "; the rest was not listed" when that is not known.
class ExtractionCut : public std::runtime_error {
 public:
  explicit ExtractionCut(size_t bound, std::string_view what = "items", std::optional<size_t> unread = std::nullopt)
      : std::runtime_error(cut_text(bound, what, unread)) {}

 private:
  static std::string cut_text(size_t bound, std::string_view what, std::optional<size_t> unread) {
    std::string text = "stopped at " + std::to_string(bound) + " " + std::string(what) + "; ";
    if (unread && *unread > 0) return text + std::to_string(*unread) + " more were not listed";
    return text + "the rest was not listed";
  }
};

//! The value at `path` (object members, one per step), or null.
template <class Path = std::initializer_list<std::string_view>>
Json member_at(const Json& value, const Path& path) {
  const Json* at = &value;
  for (const auto name : path) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(name);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return *at;
}

//! The text at `path`; empty when missing or not text.
template <class Path = std::initializer_list<std::string_view>>
std::string text_at(const Json& value, const Path& path) {
  const Json found = member_at(value, path);
  return found.is_string() ? found.get<std::string>() : std::string();
}

//! `value` when it is a list, else an empty list.
inline Json list_of(const Json& value) { return value.is_array() ? value : Json::array(); }

//! Runs one extraction method between the logs of log_function_call and
//! stores what it gathered under `model_type` when that is not empty. A
//! failure is logged as `failure_prefix` + its text and recorded against
//! `name`; what was gathered before it is still stored. `body` fills the
//! mapping it is given.
template <class Body>
CollectedModels guarded_extraction(SourceMetadataExtractor& extractor, std::string_view name,
                                   SourceModelType model_type, const std::string& failure_prefix, Body&& body,
                                   const Json& args = Json::array()) {
  return log_function_call(name, args, Json::object(), [&] {
    CollectedModels gathered = CollectedModels::object();
    try {
      body(gathered);
    } catch (const std::exception& error) {
      extractor.record_failure(std::string(name), failure_prefix + error.what());
    }
    if (!gathered.empty()) extractor.create_or_update_model_metadata(model_type, gathered);
    return gathered;
  });
}

}  // namespace morvane::toolkit::extractors
