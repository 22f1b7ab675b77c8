// What the extractor tests look at: the fake's scripted answers, the uids an
// extractor collected, and the failures it recorded.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::testing {

//! A fake vendor answer: `body` as JSON with `status`.
inline Json answer(Json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }

//! The uids of collected models, in collection order.
inline std::vector<std::string> keys_of(const toolkit::CollectedModels& models) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : models.items()) keys.push_back(key);
  return keys;
}

//! The steps of the recorded failures, in order.
inline std::vector<std::string> steps_of(const toolkit::SourceMetadataExtractor& extractor) {
  std::vector<std::string> steps;
  for (const auto& failure : extractor.failures()) steps.push_back(failure.step);
  return steps;
}

//! Whether a failure of `step` holds `text`.
inline bool has_failure(const toolkit::SourceMetadataExtractor& extractor, const std::string& step,
                        const std::string& text) {
  const auto& failures = extractor.failures();
  return std::any_of(failures.begin(), failures.end(), [&](const toolkit::ExtractionFailure& failure) {
    return failure.step == step && failure.error.find(text) != std::string::npos;
  });
}

}  // namespace morvane::testing
