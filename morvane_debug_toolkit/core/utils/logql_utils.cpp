#include "core/utils/logql_utils.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {
namespace {

// The patterns below run on bytes (queries need not be valid UTF-8), and
// their runs stop at braces where a selector ends, so that each byte of the
// query is looked at by few attempts and a long query stays linear.
const Regex& compiled(const char* pattern) {
  // Compiled once per thread and pattern (the patterns are the few literals
  // of this file, so the list stays short).
  static thread_local std::vector<std::pair<const char*, Regex>> cache;
  for (const auto& [key, value] : cache) {
    if (key == pattern) return value;
  }
  RegexOptions options;
  options.utf = false;
  auto regex = Regex::compile(pattern, options);
  if (!regex) throw ToolkitError(std::string("LogQL pattern does not compile: ") + regex.error());
  cache.emplace_back(pattern, std::move(*regex));
  return cache.back().second;
}

Regex::Match search(const Regex& regex, std::string_view text, size_t offset) {
  auto match = regex.search(text, offset);
  if (match.outcome == Regex::Outcome::limit_reached || match.outcome == Regex::Outcome::failed) {
    throw LogQLValidationError("LogQL query is too complex to check: " + match.error);
  }
  return match;
}

//! Every match of `regex` in `text` replaced by `rewrite(match)`.
std::string replace_all(std::string_view text, const Regex& regex,
                        const std::function<std::string(std::string_view)>& rewrite) {
  std::string out;
  size_t offset = 0;
  while (offset <= text.size()) {
    const auto match = search(regex, text, offset);
    if (match.outcome != Regex::Outcome::found) break;
    out.append(text.substr(offset, match.begin - offset));
    out += rewrite(text.substr(match.begin, match.end - match.begin));
    if (match.end == match.begin) {
      if (match.end < text.size()) out.push_back(text[match.end]);
      offset = match.end + 1;
    } else {
      offset = match.end;
    }
  }
  if (offset < text.size()) out.append(text.substr(offset));
  return out;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t offset = 0;
  for (size_t found; (found = text.find(from, offset)) != std::string::npos; offset = found + from.size()) {
    out.append(text, offset, found - offset);
    out.append(to);
  }
  out.append(text, offset);
  text = std::move(out);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

//! Quotes that arrived escaped once too often: \\\" and \\" become \", and
//! selector values written between \" and \" get plain double quotes.
std::string unescape_quotes(std::string query) {
  if (query.find("\\\\\"") != std::string::npos) {
    replace_every(query, "\\\\\\\"", "\\\"");
    replace_every(query, "\\\\\"", "\\\"");
  }
  // {label=\"value\"}: the value holds no quote, so its opening \" is the
  // last quote before the closing \"}.
  static const char* selector = R"(\{[^{}]*?=\\"[^"{}]*?\\"\})";
  query = replace_all(query, compiled(selector), [](std::string_view span) {
    const std::string_view head = span.substr(0, span.size() - 3);
    const size_t quote = head.rfind('"');
    return std::string(head.substr(0, quote - 1)) + '"' + std::string(head.substr(quote + 1)) + "\"}";
  });
  // Any other =\"value\".
  static const char* assignment = R"(=\\"[^\\]*?\\")";
  return replace_all(query, compiled(assignment), [](std::string_view span) {
    return "=\"" + std::string(span.substr(3, span.size() - 5)) + '"';
  });
}

std::string plain_quotes(std::string query) {
  replace_every(query, "\u201c", "\"");
  replace_every(query, "\u201d", "\"");
  replace_every(query, "\u2018", "'");
  replace_every(query, "\u2019", "'");
  return query;
}

//! One pass over the query: runs of white space outside quoted parts become
//! one blank, and a backtick value directly after "=" inside braces becomes a
//! double-quoted value (its backslashes and quotes escaped, so it means the
//! same). Double-quoted parts (with backslash escapes) and backtick parts stay
//! as they are; an unclosed quote runs to the end.
std::string scan_blanks_and_backticks(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  bool in_selector = false;
  size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < query.size() && query[end] != '"') end += query[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, query.size());
      out.append(query.substr(i, end - i));
      i = end;
    } else if (c == '`') {
      const size_t close = query.find('`', i + 1);
      const size_t end = close == std::string_view::npos ? query.size() : close + 1;
      if (in_selector && close != std::string_view::npos && i > 0 && query[i - 1] == '=') {
        out.push_back('"');
        for (const char v : query.substr(i + 1, close - i - 1)) {
          if (v == '"' || v == '\\') out.push_back('\\');
          out.push_back(v);
        }
        out.push_back('"');
      } else {
        out.append(query.substr(i, end - i));
      }
      i = end;
    } else if (is_space(c)) {
      while (i < query.size() && is_space(query[i])) ++i;
      out.push_back(' ');
    } else {
      if (c == '{') in_selector = true;
      if (c == '}') in_selector = false;
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

constexpr std::string_view kMatchAnything = R"({job=~".+"})";

struct Matcher {
  std::string_view op;
  std::string_view value;
};

//! Every matcher made of a label, an operator and a double-quoted value.
std::vector<Matcher> matchers(std::string_view query) {
  static const char* pattern = R"((?<!\w)\w+\s*(?:=~|!~|!=|=)\s*"[^"]*")";
  std::vector<Matcher> found;
  for (size_t offset = 0;;) {
    const auto match = search(compiled(pattern), query, offset);
    if (match.outcome != Regex::Outcome::found) break;
    const std::string_view span = query.substr(match.begin, match.end - match.begin);
    const size_t op_begin = span.find_first_of("=!");
    size_t op_end = op_begin + 1;
    if (op_end < span.size() && (span[op_end] == '~' || (span[op_begin] == '!' && span[op_end] == '='))) ++op_end;
    const size_t open = span.find('"', op_end);
    found.push_back({span.substr(op_begin, op_end - op_begin), span.substr(open + 1, span.size() - open - 2)});
    offset = match.end;
  }
  return found;
}

bool found(const char* pattern, std::string_view text) {
  return search(compiled(pattern), text, 0).outcome == Regex::Outcome::found;
}

void validate(std::string_view query) {
  // 1. An empty selector at the start.
  if (!query.empty() && query.front() == '{') {
    size_t i = 1;
    while (i < query.size() && is_space(query[i])) ++i;
    if (i < query.size() && query[i] == '}') {
      throw LogQLValidationError(
          "Empty selector {} is not allowed. Queries require at least one label matcher, e.g., " +
          std::string(kMatchAnything));
    }
  }
  // 2. A selector that may match every stream needs one matcher that narrows.
  if (found(R"(\{[^{}]*?(?:=~\s*"\.\*"|=~?\s*""))", query)) {
    bool narrows = false;
    for (const auto& matcher : matchers(query)) {
      if (matcher.op == "!=" || matcher.op == "!~" ||
          (matcher.value != "" && matcher.value != ".*")) {
        narrows = true;
        break;
      }
    }
    if (!narrows) {
      throw LogQLValidationError("Query has only empty-compatible matchers. Use a non-empty pattern like " +
                                 std::string(kMatchAnything) + " instead.");
    }
  }
  // 3. Single-quoted selector values.
  if (found(R"(\{[^{}]*?(?:=~|!~|!=|=)\s*')", query)) {
    throw LogQLValidationError("Single quotes are not valid in LogQL label selectors. Use double quotes instead.");
  }
  // 4. Regex line filters with unbalanced groups or classes.
  static const char* line_filter = R"(\|~\s*"[^"]*")";
  for (size_t offset = 0;;) {
    const auto match = search(compiled(line_filter), query, offset);
    if (match.outcome != Regex::Outcome::found) break;
    const std::string_view span = query.substr(match.begin, match.end - match.begin);
    const size_t open = span.find('"');
    const std::string pattern(span.substr(open + 1, span.size() - open - 2));
    const auto count = [&](char c) { return std::count(pattern.begin(), pattern.end(), c); };
    if (count('(') != count(')')) throw LogQLValidationError("Unbalanced parentheses in regex pattern: " + pattern);
    if (count('[') != count(']')) throw LogQLValidationError("Unbalanced brackets in regex pattern: " + pattern);
    offset = match.end;
  }
}

}  // namespace

std::string cleanup_logql_query(std::string_view query, bool validate_query) {
  if (query.empty()) {
    if (validate_query) throw LogQLValidationError("Empty query provided");
    return std::string(query);
  }
  std::string cleaned(trim(query));
  cleaned = unescape_quotes(std::move(cleaned));
  cleaned = plain_quotes(std::move(cleaned));
  cleaned = scan_blanks_and_backticks(cleaned);
  if (cleaned != query) {
    log_info("LogQL query cleaned: " + cut_for_log(query) + " -> " + cut_for_log(cleaned));
  }
  if (validate_query) validate(cleaned);
  return cleaned;
}

std::pair<bool, std::string> is_valid_logql_query(std::string_view query) {
  try {
    cleanup_logql_query(query, true);
    return {true, ""};
  } catch (const LogQLValidationError& error) {
    return {false, error.what()};
  } catch (const std::exception& error) {
    return {false, std::string("Unexpected error: ") + error.what()};
  }
}

}  // namespace morvane::toolkit
