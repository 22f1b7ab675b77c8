/*
 * Parses the query text of a dashboard's query variables and turns selectors that name variables
 * into regex match filters. call_argument peels the "name(...)" wrapper for label_values, metrics
 * and query_result. matchers_of finds each label matcher and its quoted value, and whole_reference
 * tells whether that value is exactly one variable. rewrite_selector then rebuilds the selector,
 * switching such matchers to a regex operator. build_match_filter and wildcard_selector differ
 * only in the regex each variable yields and in how references elsewhere in the text are treated.
 * query_result_value reads a variable's value from an instant-query result through labels_text.
 */
#include "families/grafana/variable_queries.h"

#include "common/regex.h"
#include "common/text.h"

namespace morvane::toolkit::grafana {

namespace {

// ASCII letters, digits and underscore only; these make up both variable names and label names
// here.
bool is_variable_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

//! "name(inside)" with optional blanks around: the inside.
std::optional<std::string_view> call_argument(std::string_view query, std::string_view name) {
  std::string_view text = trim(query);
  // The name is compared as a prefix, but the next non-blank character must be '(' and the last
  // must be ')'. So "metricsX(a)" and "metrics(a) + 1" are both rejected.
  if (text.substr(0, name.size()) != name) return std::nullopt;
  text.remove_prefix(name.size());
  text = trim(text);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  // Blanks inside the parentheses are trimmed as well: " label_values( up , job ) " gives "up ,
  // job".
  return trim(text.substr(1, text.size() - 2));
}

//! The variable a whole value names ("$ns", "${ns}", "${ns:csv}"), if it does.
std::optional<std::string> whole_reference(std::string_view value) {
  // A lone "$", or text not starting with '$', names nothing.
  if (value.size() < 2 || value[0] != '$') return std::nullopt;
  if (value[1] == '{') {
    if (value.back() != '}') return std::nullopt;
    // The body runs from after "${" to the final '}', and any format after ':' is dropped, so
    // "${ns:csv}" gives "ns". An empty body ("${}", "${:csv}") or an inner '}' (as in "${a}${b}")
    // means the value is not a single reference.
    std::string_view body = value.substr(2, value.size() - 3);
    body = body.substr(0, body.find(':'));
    if (body.empty() || body.find('}') != std::string_view::npos) return std::nullopt;
    return std::string(body);
  }
  // In the "$ns" form every later character must be a name character, so "$ns-1" is no whole
  // reference.
  for (size_t at = 1; at < value.size(); ++at) {
    if (!is_variable_name_char(value[at])) return std::nullopt;
  }
  return std::string(value.substr(1));
}

//! Replaces every other reference in `text` with what `replace` gives for
//! its name.
template <class Replace>
std::string replace_references(std::string_view text, Replace replace) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // A '$' at the end, or one followed by neither '{' nor a name character, is copied unchanged.
    // "${...}" needs a '}' with at least one character before it, so "${}" and an unclosed "${"
    // stay literal. The format after ':' is removed before `replace` sees the name.
    if (text[at] == '$' && at + 1 < text.size()) {
      if (text[at + 1] == '{') {
        const size_t close = text.find('}', at + 2);
        if (close != std::string_view::npos && close > at + 2) {
          std::string_view body = text.substr(at + 2, close - at - 2);
          out += replace(std::string(body.substr(0, body.find(':'))));
          at = close + 1;
          continue;
        }
      } else if (is_variable_name_char(text[at + 1])) {
        // A bare name runs to the first non-name character: in "$ns-x" the name is "ns" and "-x"
        // is copied.
        size_t end = at + 1;
        while (end < text.size() && is_variable_name_char(text[end])) ++end;
        out += replace(std::string(text.substr(at + 1, end - at - 1)));
        at = end;
        continue;
      }
    }
    out.push_back(text[at++]);
  }
  return out;
}

//! A matcher `label op "value"` found in a selector.
struct Matcher {
  // All offsets index the selector. op_end is one past the operator, value_begin is just after the
  // opening quote and value_end is at the closing quote.
  size_t op_begin = 0, op_end = 0;        // the operator
  size_t value_begin = 0, value_end = 0;  // inside the quotes
};

//! Every matcher of `selector`, in order.
std::vector<Matcher> matchers_of(std::string_view selector) {
  std::vector<Matcher> found;
  // A single left-to-right scan. After each quoted text the scan jumps past its closing quote, so
  // an '=' or '!' inside a value is never taken for an operator.
  for (size_t at = 0; at < selector.size(); ++at) {
    const char c = selector[at];
    if (c == '"') {
      // Skip a quoted text that is no matcher's value.
      const size_t close = selector.find('"', at + 1);
      // An unclosed quote ends the scan; nothing after it is read as a matcher.
      if (close == std::string_view::npos) break;
      at = close;
      continue;
    }
    if (c != '=' && c != '!') continue;
    // The operator must follow a label name (blanks allowed).
    size_t before = at;
    while (before > 0 && selector[before - 1] == ' ') --before;
    // Blanks are skipped back to the label name. An operator after '{' or ',' or at the start, as
    // in {="x"}, is no matcher.
    if (before == 0 || !is_variable_name_char(selector[before - 1])) continue;
    Matcher matcher;
    matcher.op_begin = at;
    size_t end = at + 1;
    // A '!' not followed by '=' or '~' is no operator. "!=", "!~" and "=~" span two characters,
    // "=" one.
    if (c == '!') {
      if (end >= selector.size() || (selector[end] != '=' && selector[end] != '~')) continue;
      ++end;
    } else if (end < selector.size() && selector[end] == '~') {
      ++end;
    }
    matcher.op_end = end;
    while (end < selector.size() && selector[end] == ' ') ++end;
    // The value must be double-quoted, after optional blanks; a value in any other form yields no
    // matcher.
    if (end >= selector.size() || selector[end] != '"') continue;
    const size_t close = selector.find('"', end + 1);
    if (close == std::string_view::npos) break;
    matcher.value_begin = end + 1;
    matcher.value_end = close;
    found.push_back(matcher);
    at = close;
  }
  return found;
}

// Both "!=" and "!~" count as negated, and both become "!~" in the rewrite.
bool negated(std::string_view op) { return !op.empty() && op[0] == '!'; }

//! Rewrites `selector`: a matcher whose whole value names a variable gets
//! the regex operator and `regex_for(name)`; other text goes through
//! `other(text)`.
template <class RegexFor, class Other>
std::string rewrite_selector(std::string_view selector, RegexFor regex_for, Other other) {
  std::string out;
  // `copied` marks how much of the selector has been emitted. A matcher whose value is not one
  // whole variable stays inside the next gap and passes through `other` with the text around it.
  // Example: {job="$job", env!="prod"} with regex_for giving "a|b" becomes {job=~"a|b",
  // env!="prod"}.
  size_t copied = 0;
  for (const Matcher& matcher : matchers_of(selector)) {
    const auto name = whole_reference(selector.substr(matcher.value_begin, matcher.value_end - matcher.value_begin));
    if (!name) continue;
    out += other(selector.substr(copied, matcher.op_begin - copied));
    out += negated(selector.substr(matcher.op_begin, matcher.op_end - matcher.op_begin)) ? "!~" : "=~";
    // The blanks and opening quote between the operator and the value pass through `other`. The
    // closing quote is kept by the next gap or the tail.
    out += other(selector.substr(matcher.op_end, matcher.value_begin - matcher.op_end));
    out += regex_for(*name);
    copied = matcher.value_end;
  }
  out += other(selector.substr(copied));
  return out;
}

}  // namespace

std::optional<LabelValuesQuery> parse_label_values(std::string_view query) {
  const auto inside = call_argument(query, "label_values");
  // Text with no label_values call, or an empty call "label_values()", is not a label_values
  // query.
  if (!inside || inside->empty()) return std::nullopt;
  // The label follows the last comma outside braces and quotes.
  int depth = 0;
  bool quoted = false;
  std::optional<size_t> comma;
  for (size_t at = 0; at < inside->size(); ++at) {
    const char c = (*inside)[at];
    if (c == '"' && (at == 0 || (*inside)[at - 1] != '\\')) quoted = !quoted;
    if (quoted) continue;
    if (c == '{' || c == '(') ++depth;
    if ((c == '}' || c == ')') && depth > 0) --depth;
    if (c == ',' && depth == 0) comma = at;
  }
  // With no such comma the whole inside is the label and the selector is empty:
  // "label_values(job)" gives label "job".
  if (!comma) return LabelValuesQuery{"", std::string(*inside)};
  return LabelValuesQuery{std::string(trim(inside->substr(0, *comma))), std::string(trim(inside->substr(*comma + 1)))};
}

bool is_metrics_query(std::string_view query) { return call_argument(query, "metrics").has_value(); }

std::string unwrap_query_result(std::string_view query) {
  if (auto inside = call_argument(query, "query_result")) return std::string(*inside);
  return std::string(query);
}

std::string escape_regex_value(std::string_view value) {
  static constexpr std::string_view kSpecial = "\\.^$*+?{}[]|()";
  std::string out;
  for (char c : value) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> build_match_filter(std::string_view selector, const VariableValues& values) {
  std::string filter;
  // Without values, each whole-variable matcher gets ".*", and all other text is copied as it is,
  // references included.
  if (values.empty()) {
    filter = rewrite_selector(selector, [](const std::string&) { return std::string(".*"); },
                              [](std::string_view text) { return std::string(text); });
  } else {
    // A variable missing from `values`, or present with an empty list, matches anything. Values
    // are joined as alternatives: ["a.b", "c"] gives "a\.b|c".
    auto regex_for = [&](const std::string& name) {
      const auto found = values.find(name);
      if (found == values.end()) return std::string(".*");
      std::string joined;
      for (const auto& value : found->second) {
        if (!joined.empty()) joined += '|';
        joined += escape_regex_value(value);
      }
      return joined.empty() ? std::string(".*") : joined;
    };
    // References outside whole-variable matchers, in unquoted text or inside a longer value,
    // become the same regex wrapped in parentheses so the alternation stays grouped. For example,
    // "pre-$ns" with ["a", "b"] gives "pre-(a|b)" while its matcher keeps "=".
    filter = rewrite_selector(selector, regex_for, [&](std::string_view text) {
      return replace_references(text, [&](const std::string& name) { return "(" + regex_for(name) + ")"; });
    });
  }
  // The bound applies to the whole rewritten selector. Past it the caller gets nothing rather than
  // a shortened filter, so many or long values can remove the filter entirely.
  if (filter.size() > kMaxMatchFilterLength) return std::nullopt;
  return filter;
}

std::string wildcard_selector(std::string_view selector) {
  // Example: {ns="$ns", pod=~"$pod-.*"} becomes {ns=~".*", pod=~".*-.*"}.
  return rewrite_selector(selector, [](const std::string&) { return std::string(".*"); },
                          [](std::string_view text) {
                            return replace_references(text, [](const std::string&) { return std::string(".*"); });
                          });
}

std::string labels_text(const Json& metric) {
  std::string text = "{";
  // A metric that is not an object gives "{}". String values are inserted as they are, other
  // values as their JSON text, e.g. {job="api"}.
  if (metric.is_object()) {
    bool first = true;
    for (const auto& [name, value] : metric.items()) {
      if (!first) text += ", ";
      first = false;
      text += name + "=\"" + (value.is_string() ? value.get<std::string>() : to_json_text(value)) + "\"";
    }
  }
  return text + "}";
}

std::optional<std::string> query_result_value(const Json& metric, std::string_view regex) {
  // With a regex, the search runs over the whole labels text rather than over any single label
  // value.
  if (!regex.empty()) {
    std::string_view pattern = regex;
    // Grafana writes the regex between slashes, flags after the last one.
    if (pattern.size() >= 2 && pattern.front() == '/' && pattern.rfind('/') > 0) {
      pattern = pattern.substr(1, pattern.rfind('/') - 1);
    }
    RegexOptions options;
    options.utf = false;
    auto compiled = Regex::compile(pattern, options);
    // A pattern that does not compile gives no value, just as a search without a match does.
    if (!compiled) return std::nullopt;
    const std::string text = labels_text(metric);
    const auto match = compiled->search(text);
    if (match.outcome != Regex::Outcome::found) return std::nullopt;
    // The first capture group wins when there is one, else the whole match. For {pod="api-1"} and
    // pod="([^"]+)" the value is api-1.
    if (match.has_group) return text.substr(match.group_begin, match.group_end - match.group_begin);
    return text.substr(match.begin, match.end - match.begin);
  }
  // A metric that is not an object yields the labels text, which here is "{}".
  if (!metric.is_object()) return labels_text(metric);
  // Without a regex, exactly one label besides __name__ gives its value: {__name__="up",
  // job="api"} gives "api". With none or several, the metric name is used, or the labels text when
  // there is no string __name__.
  std::optional<std::string> only;
  size_t others = 0;
  for (const auto& [name, value] : metric.items()) {
    if (name == "__name__") continue;
    ++others;
    only = value.is_string() ? value.get<std::string>() : to_json_text(value);
  }
  if (others == 1) return only;
  if (auto name = metric.find("__name__"); name != metric.end() && name->is_string()) return name->get<std::string>();
  return labels_text(metric);
}

}  // namespace morvane::toolkit::grafana
