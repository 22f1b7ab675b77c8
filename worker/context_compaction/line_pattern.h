// A regular expression from the model, searched in single lines with limits
// on the work one line may cost.
//
// Thread: one LinePattern per search; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace morvane::worker::context_compaction {

class LinePattern {
 public:
  enum class Outcome { found, not_found, limit_reached, failed };

  //! Compiles `pattern` (UTF-8, Unicode properties on; case-insensitive
  //! unless `case_sensitive`). Null when it does not compile; `error` then
  //! holds the cause.
  static std::unique_ptr<LinePattern> compile(std::string_view pattern, bool case_sensitive, std::string& error);

  ~LinePattern();
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;

  //! Whether the pattern is found anywhere in `line` (valid UTF-8). A match
  //! that needs more backtracking, depth or memory than allowed answers
  //! limit_reached; `error` holds the cause for limit_reached and failed.
  Outcome search(std::string_view line, std::string& error);

 private:
  struct State;
  explicit LinePattern(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvane::worker::context_compaction
