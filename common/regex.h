// Regular expressions (PCRE2, JIT where the machine has it). A compiled
// Regex is read-only and may be shared between threads; each search runs on
// its thread's own match state, under limits on the backtracking steps and
// depth one search may cost, so a hostile pattern or text ends with an error
// instead of running without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvane {

struct RegexOptions {
  bool case_sensitive = true;
  //! UTF-8 patterns and texts with Unicode properties (\p{L}, \s); the text
  //! searched must then be valid UTF-8. Off: bytes, ASCII classes.
  bool utf = true;
  //! `.` also stops at \r, and `$` matches only at the very end of the text.
  bool crlf_lines = false;
  //! A match only where the search starts (the offset given to search).
  bool anchored = false;
  //! Backtracking steps and depth one search may cost.
  std::uint32_t match_limit = 1'000'000;
  std::uint32_t depth_limit = 10'000;
};

class Regex {
 public:
  enum class Outcome { found, not_found, limit_reached, failed };
  struct Match {
    Outcome outcome = Outcome::not_found;
    //! The matched bytes [begin, end) when found.
    std::size_t begin = 0;
    std::size_t end = 0;
    //! The first capture group's bytes [group_begin, group_end) when the
    //! pattern has one and it took part in the match.
    bool has_group = false;
    std::size_t group_begin = 0;
    std::size_t group_end = 0;
    //! The cause for limit_reached and failed.
    std::string error;
  };

  //! Fails with the engine's text when `pattern` does not compile.
  static Result<Regex> compile(std::string_view pattern, const RegexOptions& options = {});

  //! The first match in `text` at or after `offset`.
  Match search(std::string_view text, std::size_t offset = 0) const;

  //! `text` with every match, left to right, replaced by `replacement` taken
  //! as it is; fails with the cause when a search reaches its limits.
  Result<std::string> replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace morvane
