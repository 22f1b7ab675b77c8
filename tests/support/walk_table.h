// The walk table every paging extractor meets: the pages a fake answers in
// turn, how many items the walk keeps, and what its recorded failure (a cut,
// a failed page) must say.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::testing {

//! The failure `extractor` recorded against `step`, or nothing.
inline std::string step_failure(const toolkit::SourceMetadataExtractor& extractor, const std::string& step) {
  for (const auto& failure : extractor.failures()) {
    if (failure.step == step) return failure.error;
  }
  return {};
}

//! A walk's row: the pages the fake answers in turn, how many items are
//! kept, and what the recorded failure must hold (nothing: no failure).
struct WalkCase {
  std::string name;
  Json pages;
  size_t kept;
  std::vector<std::string> told;
};

//! Checks a walk's row against what it kept and the failure it recorded.
inline void expect_walk(const WalkCase& c, const toolkit::CollectedModels& kept, const std::string& failure) {
  EXPECT_EQ(kept.size(), c.kept) << c.name;
  if (c.told.empty()) {
    EXPECT_EQ(failure, "") << c.name;
  }
  for (const auto& part : c.told) EXPECT_NE(failure.find(part), std::string::npos) << c.name << ": " << failure;
}

}  // namespace morvane::testing
