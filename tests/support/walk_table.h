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
  more_flag,  // pages are asked by offset; each says whether more follow
  none,       // pages are asked by number; an empty page is the end
};

//! The page shapes every walk of `what` meets, whatever its family: a page
//! shorter than the others is not the end; a page repeating the one before
//! (items and next mark) stops the walk, told, with nothing counted twice.
//! Where pages name the next, a next mark an earlier page gave, or one too
//! long to send, stops the walk, told. Where pages name or flag more, empty pages that still do are
//! followed, and a run of them that never ends is stopped and told; and,
//! given the walk's `bound`, a listing of exactly that many records no cut,
//! since nothing was left.
inline std::vector<WalkCase> page_walk_cases(const WalkPage& page, const std::string& what, PageMarks marks,
                                             size_t bound = 0) {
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
  Json endless = Json::array({page(0, 2, "m1")});
  for (int mark = 2; mark <= 31; ++mark) endless.push_back(page(2, 0, "m" + std::to_string(mark)));
  if (marks == PageMarks::next_mark) {
    cases.push_back({"a next mark an earlier page gave",
                     {page(0, 2, "m1"), page(2, 2, "m1"), page(4, 2, "")},
                     4,
                     {"page 2 of " + what + " gives a next mark an earlier page gave after 4 were listed"}});
    // A mark of a megabyte would make a request past what may be sent.
    cases.push_back({"a next mark too long",
                     {page(0, 2, std::string(1024 * 1024, 'k')), page(2, 2, "")},
                     2,
                     {"page 1 of " + what + " gives a next-page mark of", "bytes, longer than the 65536 a mark may have",
                      "after 2 were listed"}});
  }
  cases.push_back({"empty pages that name a next mark are followed",
                   {page(0, 2, "m1"), page(2, 0, "m2"), page(2, 0, "m3"), page(2, 2, "")},
                   4,
                   {}});
  cases.push_back({"empty pages without end", endless, 2, {"empty pages in a row that each said more follow"}});
  if (bound > 0) {
    Json exactly = Json::array();
    const int slice = static_cast<int>(bound / 5);
    for (int first = 0; first < static_cast<int>(bound); first += slice) {
      exactly.push_back(page(first, slice, first + slice < static_cast<int>(bound) ? "m" + std::to_string(first) : ""));
    }
    cases.push_back({"exactly the bound", exactly, bound, {}});
  }
  return cases;
}

}  // namespace morvane::testing
