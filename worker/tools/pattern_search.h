// A small pattern search in linear time for the command tools' fixed
// destructive-command patterns: it never backtracks, so a long command
// cannot make it slow or exhaust the stack (as a backtracking engine can on
// `\s+.*\s+` over a long run of blanks).
//
// Syntax: literal characters, `\` before a character to take it literally,
// `\s` (a blank: space, \t, \n, \v, \f, \r), `.` (any character but \n and
// \r), the quantifiers `+` and `*` after one of these, and `$` (end of text)
// at the end. Search is unanchored at the start, as a regular expression
// search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::worker::tools {

class SimplePattern {
 public:
  explicit SimplePattern(std::string_view source);

  //! Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

 private:
  enum class Kind { literal, blank, any };
  struct Atom {
    Kind kind;
    char literal = 0;
    bool repeat = false;  // zero or more times
    bool matches(char c) const;
  };

  std::vector<Atom> atoms_;
  bool anchored_end_ = false;
};

}  // namespace morvane::worker::tools
