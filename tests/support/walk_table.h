// The walk table every paging extractor meets: the pages a fake answers in
// turn, how many items the walk keeps, and what its recorded failure (a cut,
// a failed page) must say.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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

//! One page of a family's cursor walk as its fake answers it: `count` items
//! numbered from `first`, naming `next` as the next mark ("" on the last
//! page).
using WalkPageMaker = std::function<Json(int first, int count, const std::string& next)>;

//! The page shapes every cursor walk of `what` meets, whatever its family:
//! a page shorter than the others that names a next mark is not the end; a
//! page that repeats the one before it, or a next mark an earlier page gave,
//! stops the walk and is told, no item counted twice; empty pages that name
//! a next mark are followed, a run of them that never ends is stopped and
//! told; a listing of exactly `bound` items (the walk's bound) records no
//! cut, since nothing was left.
inline std::vector<WalkCase> cursor_page_cases(const WalkPageMaker& page, const std::string& what, size_t bound) {
  Json endless = Json::array({page(0, 2, "m1")});
  for (int mark = 2; mark <= 21; ++mark) endless.push_back(page(2, 0, "m" + std::to_string(mark)));
  Json exactly = Json::array();
  const int slice = static_cast<int>(bound / 5);
  for (int first = 0; first < static_cast<int>(bound); first += slice) {
    exactly.push_back(page(first, slice, first + slice < static_cast<int>(bound) ? "m" + std::to_string(first) : ""));
  }
  return {
      {"a short page that names a next mark", {page(0, 3, "m1"), page(3, 1, "m2"), page(4, 2, "")}, 6, {}},
      {"a page that repeats the one before it",
       {page(0, 2, "m1"), page(0, 2, "m1"), page(2, 2, "")},
       2,
       {"page 2 of " + what + " repeats the page before it after 2 were listed; the rest was not listed"}},
      {"a next mark an earlier page gave",
       {page(0, 2, "m1"), page(2, 2, "m1"), page(4, 2, "")},
       4,
       {"page 2 of " + what + " gives a next mark an earlier page gave after 4 were listed"}},
      {"empty pages that name a next mark",
       {page(0, 2, "m1"), page(2, 0, "m2"), page(2, 0, "m3"), page(2, 2, "")},
       4,
       {}},
      {"empty pages without end", endless, 2, {"page 21 of " + what + " is the last of 20 empty pages in a row"}},
      {"exactly the bound", exactly, bound, {}},
  };
}

}  // namespace morvane::testing
