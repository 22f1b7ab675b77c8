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
//
//   extractors::WalkBound walk("repositories");
//   for (int page = 1;; ++page) {
//     const Json items = walk.read_page([&] { return processor.list(page); });
//     for (const auto& item : items) {
//       if (!walk.admit()) walk.cut(total - walk.kept());  // or walk.cut()
//       gathered[name_of(item)] = item;
//     }
//     if (items.empty() || last page) break;
//   }
//
// A walk over several listings (the projects of each organisation, say)
// shares one WalkBound, so the bound holds for the walk, not per listing.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

//! Thrown when a page of a walk fails: what was gathered before stays, and
//! the text (walk_page_failure_text) is recorded as the step's failure.
class WalkPageFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The count and bound of one walk.
class WalkBound {
 public:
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

  //! Stops the walk at its bound: throws ExtractionCut with walk_cut_text.
  [[noreturn]] void cut(std::optional<size_t> unread = std::nullopt) const {
    throw ExtractionCut(bound_, what_, unread);
  }

  //! The next page, as `fetch` reads it; any failure of `fetch` ends the
  //! walk with WalkPageFailed naming the page, what was kept and the
  //! failure's words. Past as many pages as the bound (a listing that
  //! answers empty pages yet says there are more), the walk is cut.
  template <class Fetch>
  auto read_page(Fetch&& fetch) -> decltype(fetch()) {
    if (pages_ >= bound_) cut();
    ++pages_;
    try {
      return fetch();
    } catch (const ExtractionCut&) {
      throw;
    } catch (const std::exception& error) {
      throw WalkPageFailed(walk_page_failure_text(pages_, what_, kept_, error.what()));
    }
  }

 private:
  std::string what_;
  size_t bound_;
  size_t kept_ = 0;
  size_t pages_ = 0;
};

}  // namespace morvane::toolkit::extractors
