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

//! A family's page for the page rows: its items `first` to `first + count - 1`
//! in the family's shape, naming `next` as the page after it (empty: the
//! last page).
using WalkPage = std::function<Json(int first, int count, const std::string& next)>;

//! How a listing says that more follow.
enum class PageMarks {
  next_mark,  // each page names the next (a link, a cursor, `next`)
  none,       // pages are asked by number; an empty page is the end
};

//! The rows of pages that misread as an end or go round, for a walk of
//! `what` whose pages `page` builds: a page shorter than the others is not
//! the end; a page repeating the one before (items and next mark) stops the
//! walk, told, with nothing counted twice; and, where pages name the next,
//! an empty page that still does is followed, and a run of them stops told.
inline std::vector<WalkCase> page_walk_cases(const WalkPage& page, const std::string& what, PageMarks marks) {
  std::vector<WalkCase> cases = {
      {"a short page is not the end", {page(0, 3, "m1"), page(3, 1, "m2"), page(4, 3, "")}, 7, {}},
      {"a page repeats the one before",
       {page(0, 2, "m1"), page(0, 2, "m1"), page(2, 2, "")},
       2,
       {"page 2 of " + what + " repeats the page before it after 2 were listed; the rest was not listed"}},
  };
  if (marks == PageMarks::none) {
    cases.push_back({"an empty page ends the walk", {page(0, 2, "m1"), page(2, 0, "m2"), page(2, 1, "")}, 2, {}});
    return cases;
  }
  Json empty_pages = Json::array({page(0, 1, "m0")});
  for (int index = 1; index <= 30; ++index) empty_pages.push_back(page(1, 0, "m" + std::to_string(index)));
  cases.push_back(
      {"an empty page that says more follow is followed", {page(0, 2, "m1"), page(2, 0, "m2"), page(2, 1, "")}, 3, {}});
  cases.push_back({"empty pages without end", empty_pages, 1, {"empty pages in a row that each said more follow"}});
  return cases;
}

}  // namespace morvane::testing
