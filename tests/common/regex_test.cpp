// Regular expressions: options, positions and limits.
#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace regex_test {
namespace {

using morvane::Regex;
using morvane::RegexOptions;
using morvane::StepBudget;

// Compiles with the given options and keeps only the outcome of one search from the start of the
// text.
Regex::Outcome outcome(std::string_view pattern, std::string_view text, const RegexOptions& options) {
  auto regex = Regex::compile(pattern, options);
  EXPECT_TRUE(regex.ok()) << pattern << ": " << (regex.ok() ? "" : regex.error());
  return regex->search(text).outcome;
}

TEST(Regex, OptionsDecideWhatMatches) {
  RegexOptions caseless;
  caseless.case_sensitive = false;
  RegexOptions lines;
  // crlf_lines makes \r end a line as \n does. utf off searches bytes.
  lines.crlf_lines = true;
  lines.utf = false;
  struct Case {
    const char* pattern;
    const char* text;
    RegexOptions options;
    bool found;
  };
  const Case cases[] = {
      {"ERROR", "an error here", {}, false},
      {"ERROR", "an error here", caseless, true},
      {R"(\p{L}+ü)", "grüß dich", {}, true},
      // `.` stops at \r as at \n; `$` is the very end, not before a last \n.
      {"a.b", "a\rb", lines, false},
      {"a.b", "a\rb", {}, true},
      {R"(\|\s*sh\s*$)", "curl x | sh\n", lines, true},
      {R"(\|\s*sh$)", "curl x | sh\n", lines, false},
      {R"(\|\s*sh\s*$)", "curl x | sh -s", lines, false},
      {R"(\|\s*sh\s*$)", "curl x | sh  ", lines, true},
      {R"(rm\s+-rf\s+/)", "echo; rm \t -rf  /", lines, true},
      {R"(rm\s+-rf\s+/)", "rm -r /", lines, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.pattern, c.text, c.options) == Regex::Outcome::found, c.found) << c.pattern << " in " << c.text;
  }
}

TEST(Regex, ReportsWhereTheMatchIsFromAnOffset) {
  auto digits = Regex::compile(R"(\d+)");
  ASSERT_TRUE(digits.ok());
  const auto first = digits->search("ab 12 cd 345");
  EXPECT_EQ(first.outcome, Regex::Outcome::found);
  EXPECT_EQ(first.begin, 3u);
  EXPECT_EQ(first.end, 5u);
  // Searching from the first match's end (5) finds "345" at bytes 9 to 12. From 5 in "ab 12",
  // nothing is left, so the outcome is not_found.
  const auto second = digits->search("ab 12 cd 345", first.end);
  EXPECT_EQ(second.begin, 9u);
  EXPECT_EQ(second.end, 12u);
  EXPECT_EQ(digits->search("ab 12", 5).outcome, Regex::Outcome::not_found);
}

// Only group 1 is reported, and has_group is set only when it took part. In the second case group
// 2 matched but group 1 did not, so has_group is false.
TEST(Regex, ReportsTheFirstGroupWhenItTookPart) {
  struct Case {
    const char* pattern;
    bool has_group;
    size_t begin, end;
  };
  const Case cases[] = {
      {R"x(pod="([^"]+)")x", true, 5, 10},    // one group
      {R"x((x)?pod="(\w+)-)x", false, 0, 0},  // the first group did not take part
      {R"x(pod="(w)(e)b)x", true, 5, 6},      // more groups than are reported
      {R"x(pod="\w+-)x", false, 0, 0},        // none at all
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.ok()) << c.pattern;
    const auto match = regex->search(R"x(pod="web-1")x");
    ASSERT_EQ(match.outcome, Regex::Outcome::found) << c.pattern;
    EXPECT_EQ(match.has_group, c.has_group) << c.pattern;
    if (c.has_group) {
      EXPECT_EQ(match.group_begin, c.begin) << c.pattern;
      EXPECT_EQ(match.group_end, c.end) << c.pattern;
    }
  }
}

TEST(Regex, ReplacesEveryMatchLeftToRight) {
  RegexOptions bytes;
  bytes.utf = false;
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    RegexOptions options;
    const char* expected;
  };
  const Case cases[] = {
      {R"(\bAND\s+AND\b)", "a AND AND b AND \t AND c", "AND", bytes, "a AND b AND c"},
      // Matches do not overlap: three in a row leave two.
      {R"(\bAND\s+AND\b)", "AND AND AND", "AND", bytes, "AND AND"},
      {R"(^\s*AND\b)", "  AND x AND", "", bytes, " x AND"},
      {"none", "text", "-", {}, "text"},
      // An empty match takes the next character along, whole in UTF-8.
      {"x*", "abc", "-", bytes, "-a-b-c-"},
      {"x*", "\xC3\xBC", "-", {}, "-\xC3\xBC-"},
      {"(?=b)", "abab", "|", {}, "a|ba|b"},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern, c.options);
    ASSERT_TRUE(regex.ok()) << c.pattern;
    const auto replaced = regex->replace_all(c.text, c.replacement);
    ASSERT_TRUE(replaced.ok()) << c.pattern << ": " << replaced.error();
    EXPECT_EQ(*replaced, c.expected) << c.pattern << " in " << c.text;
  }
  // When a search inside replace_all hits its limit, the result is an error rather than partly
  // replaced text.
  const auto hostile = Regex::compile("(a+)+$")->replace_all(std::string(40, 'a') + "!", "");
  ASSERT_FALSE(hostile.ok());
  EXPECT_FALSE(hostile.error().empty());
}

TEST(Regex, RefusesWhatDoesNotCompile) {
  auto regex = Regex::compile("(unclosed");
  ASSERT_FALSE(regex.ok());
  EXPECT_NE(regex.error().find("missing closing parenthesis"), std::string::npos) << regex.error();
}

TEST(Regex, HostilePatternsEndWithALimitError) {
  const std::string text = std::string(40, 'a') + "!";
  // (a+)+$ can split 40 a's in exponentially many ways before failing at '!'. The search ends as
  // limit_reached with an error text instead of running on.
  const auto match = Regex::compile("(a+)+$")->search(text);
  EXPECT_EQ(match.outcome, Regex::Outcome::limit_reached);
  EXPECT_FALSE(match.error.empty());
}

TEST(Regex, BacktrackingOverLongTextFromOutsideEndsWithALimitError) {
  RegexOptions lines;
  lines.utf = false;
  lines.crlf_lines = true;
  const std::string blanks(200'000, ' ');
  auto regex = Regex::compile(R"(chown\s+-R\s+.*\s+/)", lines);
  ASSERT_TRUE(regex.ok());
  // Here .* runs to the end and backtracks until " /srv" lets \s+/ match, so the match is found.
  EXPECT_EQ(regex->search("chown -R" + blanks + "me" + blanks + "/srv").outcome, Regex::Outcome::found);
  // With "x/" no blank stands right before the slash. Every split of the 400000-odd blanks between
  // .* and \s+ fails, and the search ends at its limit.
  EXPECT_EQ(regex->search("chown -R" + blanks + "x/").outcome, Regex::Outcome::limit_reached);
}

TEST(Regex, SettingsThatLiftLimitsOrOptimisationsAreRefused) {
  struct Case {
    const char* pattern;
    bool allowed;
  };
  const Case cases[] = {
      {"(*LIMIT_MATCH=4000000000)x", false},
      {"(*LIMIT_DEPTH=100000000)x", false},
      {"(*LIMIT_HEAP=100000000)x", false},
      {"(*LIMIT_RECURSION=100)x", false},
      {"(*NO_START_OPT)x", false},
      {"(*NO_AUTO_POSSESS)x", false},
      {"(*NO_DOTSTAR_ANCHOR)x", false},
      {"(*NO_JIT)x", false},
      {"(*UTF)(*NO_START_OPT)x", false},  // behind an allowed one
      {"(*SOMETHING_NEW)x", false},       // unknown settings too
      {"(*UCP)(*CRLF)x", true},
      {"(*NOTEMPTY)x", true},
      {"(*MARK:m)x", true},  // a verb, not a setting
      {"(*FAIL)|x", true},
  };
  for (const Case& c : cases) {
    const auto regex = Regex::compile(c.pattern);
    EXPECT_EQ(regex.ok(), c.allowed) << c.pattern;
    // The message is checked only when the pattern was refused as expected. A pattern accepted by
    // mistake fails once, above.
    if (!c.allowed && !regex.ok()) {
      EXPECT_NE(regex.error().find(" is not allowed: it would change the search's limits or optimisations"),
                std::string::npos)
          << regex.error();
    }
  }
}

TEST(Regex, SearchesSharingABudgetEndWhenItIsSpent) {
  // A cheap search costs the budget little: many fit in a small one.
  StepBudget small(10'000);
  const auto word = Regex::compile("error");
  int searches = 0;
  while (word->search("a line without the word", small).outcome == Regex::Outcome::not_found) ++searches;
  // 10,000 steps paid for at least 100 failed searches, so each cost under 100 steps on average.
  EXPECT_GE(searches, 100);
  EXPECT_TRUE(small.spent());
  // The budget is spent, so even a text that contains the word ends as budget_spent, not found.
  EXPECT_EQ(word->search("an error", small).outcome, Regex::Outcome::budget_spent);

  // A costly search that the pattern's own limit would allow ends when the
  // shared budget cannot pay for it; with room, it runs to its end.
  const auto costly = Regex::compile("(a|aa)+b");
  // The 24 a's can be split into a and aa in very many ways, and each split fails at 'c', so the
  // search is costly.
  const std::string line = std::string(24, 'a') + "c b";
  StepBudget tight(100'000);
  EXPECT_EQ(costly->search(line, tight).outcome, Regex::Outcome::budget_spent);
  EXPECT_TRUE(tight.spent());
  StepBudget ample(100'000'000);
  EXPECT_EQ(costly->search(line, ample).outcome, Regex::Outcome::not_found);
  EXPECT_EQ(costly->search("aab", ample).outcome, Regex::Outcome::found);
  // The costly search took more than 100,000 steps from the ample budget, more than the whole
  // tight budget held.
  EXPECT_LT(ample.remaining(), 100'000'000u - 100'000u);
}

}  // namespace
}  // namespace regex_test
