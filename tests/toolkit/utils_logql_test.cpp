// LogQL clean-up and validation: quotes that arrive escaped, typographic or in
// backticks, blanks outside quoted parts, and the selectors Loki would refuse
// or that would read every stream.
#include <gtest/gtest.h>

#include <string>

#include "core/utils/logql_utils.h"

namespace morvane::toolkit {
namespace utils_logql_test {
namespace {

TEST(LogqlCleanup, RewritesQuotesAndBlanks) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"  {job=\"api\"}\n", "{job=\"api\"}"},
      // Several lines: blanks inside a quoted part stay, the rest joins.
      {"{app=\"web\"}\n  |=   \"two  blanks\"\n\t| json", "{app=\"web\"} |= \"two  blanks\" | json"},
      // A backtick part keeps its blanks; an escaped quote does not end a part.
      {"{a=\"x\"} |~ `a   b` |= \"say \\\"hi  there\\\"\"", "{a=\"x\"} |~ `a   b` |= \"say \\\"hi  there\\\"\""},
      // Backtick value right after "=" inside braces.
      {"{job=`api`, env=\"prod\"}", "{job=\"api\", env=\"prod\"}"},
      // ... its backslashes keep their meaning once double-quoted.
      {"{path=`C:\\tmp`}", "{path=\"C:\\\\tmp\"}"},
      // Outside braces a backtick stays a raw string.
      {"{job=\"a\"} |= `x`", "{job=\"a\"} |= `x`"},
      // Typographic quotes.
      {"{job=\u201capi\u201d} |= \u2018x\u2019", "{job=\"api\"} |= 'x'"},
      // Quotes escaped once or twice too often.
      {"{job=\\\"api\\\"}", "{job=\"api\"}"},
      {"{job=\\\\\"api\\\\\"}", "{job=\"api\"}"},
      {"{job=\\\\\\\"api\\\\\\\"}", "{job=\"api\"}"},
      {"{a=\\\"x\\\", b=\\\"y\\\"} |= \"z\"", "{a=\"x\", b=\"y\"} |= \"z\""},
      // An unclosed quote runs to the end unchanged.
      {"{a=\"x\"} |= \"open   end", "{a=\"x\"} |= \"open   end"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_logql_query(c.input), c.expected) << c.input;
}

TEST(LogqlValidation, RefusesWhatLokiWouldRefuseOrReadEverything) {
  const std::string narrow = "Use a non-empty pattern like {job=~\".+\"} instead.";
  struct Case {
    std::string query;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"{job=\"api\"} |= \"error\"", ""},
      {"", "Empty query provided"},
      {"{}", "Empty selector {} is not allowed. Queries require at least one label matcher, e.g., {job=~\".+\"}"},
      {" { \n } |= \"x\"", "Empty selector {} is not allowed. Queries require at least one label matcher, e.g., {job=~\".+\"}"},
      {"{job=~\".*\"}", "Query has only empty-compatible matchers. " + narrow},
      {"{job=\"\"}", "Query has only empty-compatible matchers. " + narrow},
      {"{job=~\"\", env=~\".*\"}", "Query has only empty-compatible matchers. " + narrow},
      // A negative matcher or a narrowing one lets it through.
      {"{job=~\".*\", env!=\"dev\"}", ""},
      {"{job=~\".*\", app=\"web\"}", ""},
      {"{job='api'}", "Single quotes are not valid in LogQL label selectors. Use double quotes instead."},
      {"{job=\"api\"} |~ \"(a|b\"", "Unbalanced parentheses in regex pattern: (a|b"},
      {"{job=\"api\"} |~ \"[a-z\"", "Unbalanced brackets in regex pattern: [a-z"},
      {"{job=\"api\"} |~ \"(a)[b]\" |~ \"c)\"", "Unbalanced parentheses in regex pattern: c)"},
  };
  for (const auto& c : cases) {
    const auto [valid, reason] = is_valid_logql_query(c.query);
    EXPECT_EQ(valid, c.error.empty()) << c.query;
    EXPECT_EQ(reason, c.error) << c.query;
    if (c.error.empty()) {
      EXPECT_NO_THROW(cleanup_logql_query(c.query, true)) << c.query;
    } else {
      EXPECT_THROW(cleanup_logql_query(c.query, true), LogQLValidationError) << c.query;
    }
  }
}

TEST(LogqlCleanup, LongHostileQueriesEnd) {
  // A megabyte of pieces that each pattern could try from many places.
  const std::string pieces[] = {"{", "{a=\\\"", "=\\\"", "{a=~\"", "a=\"", "|~ \"(", "{a='", " \n ", "`", "x"};
  for (const auto& piece : pieces) {
    std::string query = "{job=\"a\"} ";
    while (query.size() < 1024 * 1024) query += piece;
    // Either outcome is fine; the call must come back.
    const auto [valid, reason] = is_valid_logql_query(query);
    EXPECT_TRUE(valid || !reason.empty()) << piece;
  }
}

}  // namespace
}  // namespace utils_logql_test
}  // namespace morvane::toolkit
