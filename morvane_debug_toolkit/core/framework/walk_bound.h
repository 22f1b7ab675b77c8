// How every extractor walks a vendor's listings, and how it tells where the
// walk stopped short.
//
// One bound across the whole walk (kMaxExtractedItems unless the listing
// names another), every paged listing followed to its end or that bound,
// and everything gathered before a stop kept. A stop is recorded against the
// extraction step (guarded_extraction records what the walk throws) in one
// shape, whatever the family:
//   the bound     "stopped at 5000 repositories; 1000 more were not listed"
//                 "stopped at 5000 repositories; the rest was not listed"
//                 (when the vendor does not say how many there are)
//   a failed page "page 3 of repositories failed after 200 were listed:
//                 GitHub answered 500: down; the rest was not listed"
//   a page that goes round
//                 "page 4 of repositories repeats the page before it after
//                 300 were listed; the rest was not listed"
//
//   extractors::WalkBound walk("repositories");
//   for (std::string next;;) {
//     const Json answer = walk.read_page([&] { return processor.list(next); });
//     walk.check_page(answer["items"], answer["next"]);
//     for (const auto& item : answer["items"]) {
//       if (!walk.admit()) walk.cut(total - walk.kept());  // or walk.cut()
//       gathered[name_of(item)] = item;
//     }
//     if (answer["next"] is empty) break;
//     walk.follow(next = answer["next"]);
//   }
//
// A walk over several listings (the projects of each organisation, say)
// shares one WalkBound, so the bound holds for the walk, not per listing;
// begin_listing() starts each listing's own page count and marks.
//
// A page read is checked (check_page) before its items are counted, and its
// next mark (follow) before it is asked for: a page that repeats the one
// before it, or a next mark that was given before, means the vendor goes
// round, and the walk stops there, told, rather than count the same items
// again or fetch what they lead to a second time. An empty page that still
// names a next mark is followed, within kMaxEmptyPagesInARow. A cut is told
// only when an item past the bound was listed, never at the bound itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/framework/extractor_helpers.h"

namespace morvane::toolkit::extractors {

//! "stopped at <bound> <what>; <unread> more were not listed", or "...; the
//! rest was not listed" when how many remain is not known.
inline std::string walk_cut_text(size_t bound, std::string_view what, std::optional<size_t> unread = std::nullopt) {
  return ExtractionCut(bound, what, unread).what();
}

//! "page <page> of <what> failed after <kept> were listed: <why>; the rest
//! was not listed".
inline std::string walk_page_failure_text(size_t page, std::string_view what, size_t kept, std::string_view why) {
  return "page " + std::to_string(page) + " of " + std::string(what) + " failed after " + std::to_string(kept) +
         " were listed: " + std::string(why) + "; the rest was not listed";
}

//! "page <page> of <what> <why> after <kept> were listed; the rest was not
//! listed", for a page the walk stops at without a failure of the vendor's.
inline std::string walk_page_stop_text(size_t page, std::string_view what, size_t kept, std::string_view why) {
  return "page " + std::to_string(page) + " of " + std::string(what) + " " + std::string(why) + " after " +
         std::to_string(kept) + " were listed; the rest was not listed";
}

//! The longest next-page mark a walk follows (a token, a cursor, a next
//! link): a vendor's marks are short; one longer would make a request past
//! what may be sent.
inline constexpr size_t kMaxNextMarkBytes = 64 * 1024;

//! "gives a next-page mark of <size> bytes, longer than the 65536 a mark may
//! have", the words a walk stops with at such a mark; empty for a mark
//! short enough.
inline std::string next_mark_too_long(std::string_view next_mark) {
  if (next_mark.size() <= kMaxNextMarkBytes) return {};
  return "gives a next-page mark of " + std::to_string(next_mark.size()) + " bytes, longer than the " +
         std::to_string(kMaxNextMarkBytes) + " a mark may have";
}

//! Thrown when a page of a walk fails: what was gathered before stays, and
//! the text (walk_page_failure_text) is recorded as the step's failure.
class WalkPageFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Thrown when a page goes round (check_page, follow): what was gathered
//! before stays, and a caller that keeps a partial listing without failing
//! (a task's) may tell it apart from a vendor's failure.
class WalkWentRound : public WalkPageFailed {
 public:
  using WalkPageFailed::WalkPageFailed;
};

//! The count and bound of one walk.
class WalkBound {
 public:
  //! Empty pages with a next mark followed in a row before the walk stops.
  static constexpr size_t kMaxEmptyPagesInARow = 20;

  explicit WalkBound(std::string what, size_t bound = kMaxExtractedItems) : what_(std::move(what)), bound_(bound) {}

  //! Counts one more item kept; false, counting nothing, once the bound is
  //! reached.
  bool admit() {
    if (kept_ >= bound_) return false;
    ++kept_;
    return true;
  }
  size_t kept() const { return kept_; }
  size_t bound() const { return bound_; }
  bool reached() const { return kept_ >= bound_; }
  //! Pages read so far (read_page).
  size_t pages() const { return pages_; }
  const std::string& what() const { return what_; }

  //! Starts one listing of the walk: its pages are counted from 1 in the
  //! texts, and its marks and pages are checked against its own only.
  void begin_listing() {
    listing_pages_ = 0;
    marks_.clear();
    previous_page_ = 0;
    empty_in_a_row_ = 0;
  }

  //! Checks the page just read before any of its items is counted: its
  //! items are those of the page before it, or it is the
  //! kMaxEmptyPagesInARow-th empty page in a row that still names a next
  //! mark (`next_mark`; empty on the last page): the walk stops with
  //! WalkWentRound. Then follow(next_mark), once its items are counted.
  void check_page(const Json& items, std::string_view next_mark) {
    const size_t size = items.is_array() ? items.size() : 0;
    if (size > 0) {
      const size_t digest = std::hash<std::string>{}(items.dump()) ^ size;
      if (previous_page_ != 0 && digest == previous_page_) {
        throw WalkWentRound(walk_page_stop_text(listing_pages_, what_, kept_, "repeats the page before it"));
      }
      previous_page_ = digest;
      empty_in_a_row_ = 0;
    } else if (!next_mark.empty() && ++empty_in_a_row_ >= kMaxEmptyPagesInARow) {
      throw WalkWentRound(walk_page_stop_text(listing_pages_, what_, kept_,
                                              "is the last of " + std::to_string(empty_in_a_row_) +
                                                  " empty pages in a row that each said more follow"));
    }
  }

  //! The next mark a page gave, before the next page is asked for with it:
  //! a mark an earlier page of the listing gave leads back there, and the
  //! walk stops with WalkWentRound; a mark longer than kMaxNextMarkBytes
  //! stops it with WalkPageFailed saying so.
  void follow(std::string_view next_mark) {
    if (next_mark.empty()) return;
    if (const std::string too_long = next_mark_too_long(next_mark); !too_long.empty()) {
      throw WalkPageFailed(walk_page_stop_text(listing_pages_, what_, kept_, too_long));
    }
    if (!marks_.emplace(next_mark).second) {
      throw WalkWentRound(walk_page_stop_text(listing_pages_, what_, kept_, "gives a next mark an earlier page gave"));
    }
  }

  //! Stops the walk at its bound: throws ExtractionCut with walk_cut_text.
  [[noreturn]] void cut(std::optional<size_t> unread = std::nullopt) const {
    throw ExtractionCut(bound_, what_, unread);
  }

  //! The next page, as `fetch` reads it; any failure of `fetch` ends the
  //! walk with WalkPageFailed naming the page, what was kept and the
  //! failure's words. Past as many pages as the bound and a run of empty
  //! ones (a listing that answers pages of nothing yet says there are more),
  //! the walk stops with WalkPageFailed saying how many it kept.
  template <class Fetch>
  auto read_page(Fetch&& fetch) -> decltype(fetch()) {
    if (pages_ >= bound_ + kMaxEmptyPagesInARow) {
      throw WalkPageFailed("stopped after " + std::to_string(pages_) + " pages of " + what_ + " with " +
                           std::to_string(kept_) + " listed; the rest was not listed");
    }
    ++pages_;
    ++listing_pages_;
    try {
      return fetch();
    } catch (const ExtractionCut&) {
      throw;
    } catch (const WalkPageFailed&) {
      throw;
    } catch (const std::exception& error) {
      throw WalkPageFailed(walk_page_failure_text(listing_pages_, what_, kept_, error.what()));
    }
  }

 private:
  std::string what_;
  size_t bound_;
  size_t kept_ = 0;
  size_t pages_ = 0;
  size_t listing_pages_ = 0;
  std::unordered_set<std::string> marks_;
  size_t previous_page_ = 0;
  size_t empty_in_a_row_ = 0;
};

}  // namespace morvane::toolkit::extractors
