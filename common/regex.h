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

//! Engine steps that many searches share: one request's searches of every
//! line of an output draw on one budget, so a pattern that costs just under
//! the per-search limit on each of a million lines still ends. Each search
//! is charged an upper bound of the steps it took (see Regex::search).
class StepBudget {
 public:
  explicit StepBudget(std::uint64_t steps) : remaining_(steps) {}
  std::uint64_t remaining() const { return remaining_; }
  bool spent() const { return remaining_ == 0; }

 private:
  friend class Regex;
  std::uint64_t remaining_;
};

struct RegexOptions {
  bool case_sensitive = true;
  //! UTF-8 patterns and texts with Unicode properties (\p{L}, \s); the text
  //! searched must then be valid UTF-8. Off: bytes, ASCII classes.
  bool utf = true;
  //! `.` also stops at \r, and `$` matches only at the very end of the text.
  bool crlf_lines = false;
  //! A match only where the search starts (the offset given to search).
  bool anchored = false;
  //! No look-ahead for a byte the match needs before trying it: for anchored
  //! searches whose windows are short. The pattern itself may not ask for
  //! this (patterns from outside could switch off the engine's shortcuts).
  bool no_start_optimization = false;
  //! Backtracking steps and depth one search may cost.
  std::uint32_t match_limit = 1'000'000;
  std::uint32_t depth_limit = 10'000;
};

class Regex {
 public:
  //! budget_spent: a shared StepBudget ran out before the search ended.
  enum class Outcome { found, not_found, limit_reached, budget_spent, failed };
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

  //! Fails with the engine's text when `pattern` does not compile, and
  //! refuses the pattern settings that would lift or weaken the limits or
  //! turn off the engine's optimisations ((*LIMIT_MATCH=n), (*NO_START_OPT),
  //! (*NO_JIT) and kin): only the settings of newline and character
  //! conventions, UTF, UCP and NOTEMPTY may lead a pattern.
  static Result<Regex> compile(std::string_view pattern, const RegexOptions& options = {});

  //! The first match in `text` at or after `offset`.
  Match search(std::string_view text, std::size_t offset = 0) const;

  //! The same, drawing on `budget`: the search runs first under a small step
  //! limit, then under limits 16 times larger up to the pattern's own, and
  //! each try is charged its whole limit, so the charge bounds the work
  //! done. Ends with budget_spent when the budget cannot pay for a try.
  Match search(std::string_view text, StepBudget& budget, std::size_t offset = 0) const;

  //! `text` with every match, left to right, replaced by `replacement` taken
  //! as it is; fails with the cause when a search reaches its limits.
  Result<std::string> replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  //! A search under `match_limit` steps; `engine_code`, when given, receives
  //! the engine's own result code.
  Match search_limited(std::string_view text, std::size_t offset, std::uint32_t match_limit,
                       int* engine_code = nullptr) const;
  std::shared_ptr<const Code> code_;
};

}  // namespace morvane
