/*
 * Decides whether a KQL query is fetch-free in two passes. tokenize splits the text into words,
 * numbers, string literals and punctuation, each marked with whether blanks or a comment came
 * before it; any unreadable character or unterminated literal fails the whole query. fetch_free
 * then walks the tokens once and refuses three things: a fetching word in any letter case, a pipe
 * not followed by a listed operator, and a word before `(` that is neither a listed callable nor a
 * listed operator.
 */
#include "worker/tools/kql_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

namespace morvane::worker::tools {
namespace kql_rules {
namespace {

// Longer queries are refused before any tokenizing.
constexpr std::size_t kMaxQueryBytes = 16 * 1024;

// The tabular operators a query may use after `|`.
constexpr auto kOperators = std::to_array<std::string_view>({
    "where", "filter", "project", "project-away", "project-keep", "project-rename", "project-reorder", "extend",
    "summarize", "count", "take", "limit", "top", "sort", "order", "distinct", "join", "union", "lookup",
    "render", "sample", "sample-distinct", "serialize", "as", "getschema", "mv-expand", "make-series", "parse",
    "parse-where", "search", "top-hitters",
});

// The words that may stand before `(`: scalar and aggregation functions,
// keywords that take a parenthesised list, join kinds, and the operators
// that take a subquery.
constexpr auto kCallables = std::to_array<std::string_view>({
    // keywords and operators
    "in", "has_any", "has_all", "between", "and", "or", "not", "by", "on", "where", "union", "join", "lookup",
    "inner", "innerunique", "leftouter", "rightouter", "fullouter", "leftanti", "rightanti", "leftsemi",
    "rightsemi", "anti", "semi", "materialize", "toscalar", "datatable", "dynamic", "datetime", "timespan",
    "typeof", "let", "summarize", "extend", "project", "count",
    // aggregations
    "avg", "avgif", "sum", "sumif", "min", "max", "minif", "maxif", "countif", "dcount", "dcountif",
    "percentile", "percentiles", "make_list", "make_set", "make_bag", "arg_max", "arg_min", "take_any", "any",
    "stdev", "variance", "hll", "tdigest",
    // scalar functions
    "ago", "now", "bin", "bin_at", "floor", "ceiling", "round", "abs", "log", "log10", "exp", "pow", "sqrt",
    "tostring", "toint", "tolong", "todouble", "toreal", "tobool", "todatetime", "totimespan", "todecimal",
    "toguid", "strcat", "strcat_delim", "strlen", "substring", "tolower", "toupper", "trim", "trim_start",
    "trim_end", "split", "extract", "extract_all", "parse_json", "todynamic", "parse_url", "parse_path",
    "isempty", "isnotempty", "isnull", "isnotnull", "iif", "iff", "case", "coalesce", "format_datetime",
    "format_timespan", "startofday", "endofday", "startofweek", "endofweek", "startofmonth", "endofmonth",
    "datetime_diff", "datetime_add", "datetime_part", "dayofweek", "dayofmonth", "hourofday", "getmonth",
    "getyear", "array_length", "array_concat", "array_slice", "bag_keys", "pack", "bag_pack", "pack_array",
    "replace_string", "replace_regex", "indexof", "countof", "reverse", "hash", "rand", "range", "row_number",
    "prev", "next", "unixtime_seconds_todatetime", "unixtime_milliseconds_todatetime", "tohex", "url_decode",
    "base64_decode_tostring", "column_ifexists",
});

// Names that fetch or reach elsewhere, refused wherever they stand as a
// word, in any case.
constexpr auto kFetchingWords = std::to_array<std::string_view>({
    "externaldata", "external_table", "evaluate", "http_request", "http_request_post", "cluster", "database",
    "workspace", "adx", "arg", "sql_request", "mysql_request", "postgresql_request", "cosmosdb_sql_request",
    "azure_digital_twins_query_request", "invoke",
});

enum class Kind { word, number, text, punct };

struct Token {
  Kind kind;
  std::string text;
  bool spaced;  // blanks or a comment before it
};

// `$` counts as a word character, so names such as `$left` are one word token.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of a string literal that starts at `at` (after any h/H prefix), or
// none when it does not end.
std::optional<std::size_t> literal_end(std::string_view q, std::size_t at) {
  // Triple-backtick literals may span lines and end at the next triple backtick; the returned
  // index is one past it.
  if (q.substr(at, 3) == "```") {
    const auto end = q.find("```", at + 3);
    if (end == std::string_view::npos) return std::nullopt;
    return end + 3;
  }
  // Verbatim literals `@'...'` have no backslash escapes, and a doubled quote stands for one
  // quote, so `@'it''s'` ends after its last quote. An `@` with no quote after it returns no end,
  // so the whole query fails to tokenize.
  if (q[at] == '@') {
    if (at + 1 >= q.size() || (q[at + 1] != '\'' && q[at + 1] != '"')) return std::nullopt;
    const char quote = q[at + 1];
    for (std::size_t i = at + 2; i < q.size(); ++i) {
      if (q[i] != quote) continue;
      if (i + 1 < q.size() && q[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
    return std::nullopt;
  }
  const char quote = q[at];
  for (std::size_t i = at + 1; i < q.size(); ++i) {
    // A backslash skips the next character, so `'a\'b'` does not end at the escaped quote. A line
    // break before the closing quote leaves the literal unterminated.
    if (q[i] == '\\') {
      ++i;
    } else if (q[i] == quote) {
      return i + 1;
    } else if (q[i] == '\n' || q[i] == '\r') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool starts_literal(std::string_view q, std::size_t at) {
  const char c = q[at];
  return c == '\'' || c == '"' || c == '@' || q.substr(at, 3) == "```";
}

std::optional<std::vector<Token>> tokenize(std::string_view q) {
  static constexpr std::string_view kPunct = "|()[]{},;:=!<>+-*/%.~?";
  std::vector<Token> tokens;
  // The first token counts as spaced. Each token clears the flag, and blanks or a `//` comment set
  // it again.
  bool spaced = true;
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      spaced = true;
      ++i;
      continue;
    }
    if (q.substr(i, 2) == "//") {
      const auto end = q.find('\n', i);
      i = end == std::string_view::npos ? q.size() : end + 1;
      spaced = true;
      continue;
    }
    std::size_t start = i;
    Kind kind;
    // An h or H directly before a literal is taken into the same text token, so `h'x'` is one
    // token rather than the word `h` followed by a literal.
    if ((c == 'h' || c == 'H') && i + 1 < q.size() && starts_literal(q, i + 1)) {
      const auto end = literal_end(q, i + 1);
      if (!end) return std::nullopt;
      i = *end;
      kind = Kind::text;
    } else if (starts_literal(q, i)) {
      const auto end = literal_end(q, i);
      if (!end) return std::nullopt;
      i = *end;
      kind = Kind::text;
    } else if (is_word_start(c)) {
      while (i < q.size() && is_word_char(q[i])) ++i;
      kind = Kind::word;
    } else if (is_digit(c)) {
      while (i < q.size() && (is_word_char(q[i]) || q[i] == '.')) ++i;
      kind = Kind::number;
    } else if (kPunct.find(c) != std::string_view::npos) {
      ++i;
      kind = Kind::punct;
    } else {
      // Any other character, such as `#` or a lone backtick, makes the whole query not understood.
      return std::nullopt;
    }
    tokens.push_back({kind, std::string(q.substr(start, i - start)), spaced});
    spaced = false;
  }
  return tokens;
}

template <typename List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool fetch_free(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return false;
  const auto tokens = tokenize(query);
  if (!tokens) return false;
  const std::vector<Token>& t = *tokens;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Fetching words are refused wherever they stand, whether as operator, function or column
    // name.
    if (t[i].kind == Kind::word && listed(kFetchingWords, ascii_lower(t[i].text))) return false;
    if (t[i].kind == Kind::punct && t[i].text == "|") {
      // The operator after the pipe, hyphenated names joined: project-away.
      if (i + 1 >= t.size() || t[i + 1].kind != Kind::word) return false;
      std::string name = t[i + 1].text;
      std::size_t last = i + 1;
      // Only unspaced hyphens join, so `project-away` becomes one name. `project - away` stays
      // `project`, followed by a minus and the word `away`.
      while (last + 2 < t.size() && t[last + 1].text == "-" && !t[last + 1].spaced && t[last + 2].kind == Kind::word &&
             !t[last + 2].spaced) {
        name += "-" + t[last + 2].text;
        last += 2;
      }
      if (!listed(kOperators, name)) return false;
    }
    // A word directly followed by `(`, spaced or not, must be on a table, so `foo (x)` is refused
    // just as `foo(x)` is. This check is case-sensitive, so `Ago(` is refused.
    if (t[i].kind == Kind::word && i + 1 < t.size() && t[i + 1].text == "(" &&
        !(listed(kCallables, t[i].text) || listed(kOperators, t[i].text))) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace kql_rules

bool is_fetch_free_kql(std::string_view query) { return kql_rules::fetch_free(query); }

}  // namespace morvane::worker::tools
