/*
 * Substitutes Grafana template variables into query text and lists the names a text refers to.
 * reference_at recognises one reference at a '$', in braced or dollar form. resolve_variables
 * walks the text with it, swapping known names for their value text and collecting unknown names;
 * when a list value went in, regex_matchers_for_lists then rewrites equality matchers over the
 * finished output. resolve_template_variables lays caller variables over the window's built-ins
 * before resolving and logs the unknown names. referenced_variables uses the same scanner but
 * splits off any suffix.
 */
#include "families/grafana/template_variables.h"

#include <algorithm>
#include <set>

#include "core/utils/toolkit_log.h"

namespace morvane::toolkit::grafana {

namespace {

// Only letters, digits and underscore count, so a dollar-form name such as $__rate_interval stops
// at the first other byte: in "$env-1" the name is "env".
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The only suffixes resolve_variables strips from a braced name; any other suffix stays part of
// the name, so ${env:text} looks up "env:text".
constexpr std::string_view kFormats[] = {"csv", "json", "pipe", "regex", "distributed"};

//! A reference found at `begin`: its name, where it ends, and whether the
//! braced body was a known format suffix form.
struct Reference {
  // The name without the '$', the braces or a stripped suffix.
  std::string name;
  // Offset just past the reference (after the '}' in braced form, after the last name character
  // otherwise); callers resume scanning here.
  size_t end = 0;
};

//! The reference starting at text[at] == '$', if any. `any_suffix`: a braced
//! reference's name ends at the first ":" whatever follows (the dependency
//! pattern); otherwise only the known format suffixes are split off.
std::optional<Reference> reference_at(std::string_view text, size_t at, bool any_suffix) {
  // A '$' as the last byte starts no reference.
  if (at + 1 >= text.size()) return std::nullopt;
  if (text[at + 1] == '{') {
    const size_t close = text.find('}', at + 2);
    // With no closing brace, or an empty body as in "${}", there is no reference; the caller then
    // copies the '$' as plain text and goes on.
    if (close == std::string_view::npos || close == at + 2) return std::nullopt;
    std::string_view body = text.substr(at + 2, close - at - 2);
    // Only the first ':' splits: in "${a:b:csv}" the suffix is "b:csv", which is no known format,
    // so without any_suffix the name stays "a:b:csv".
    const size_t colon = body.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view suffix = body.substr(colon + 1);
      if (any_suffix || std::find(std::begin(kFormats), std::end(kFormats), suffix) != std::end(kFormats)) {
        body = body.substr(0, colon);
      }
    }
    // A body that was only a suffix, such as "${:csv}", leaves an empty name and is not a
    // reference.
    if (body.empty()) return std::nullopt;
    return Reference{std::string(body), close + 1};
  }
  // Dollar form: the name is the longest run of name characters after the '$', so "$5m" gives "5m"
  // and "$ x" gives none.
  size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (end == at + 1) return std::nullopt;
  return Reference{std::string(text.substr(at + 1, end - at - 1)), end};
}

//! Inside each brace group, `=` and `!=` matchers whose quoted value holds
//! "|" become `=~` and `!~`.
std::string regex_matchers_for_lists(const std::string& text) {
  // One pass copies the text while tracking brace depth, so only matchers inside braces are
  // rewritten; a '}' with no open brace leaves the depth at zero.
  std::string out;
  out.reserve(text.size() + 16);
  int brace_depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{') ++brace_depth;
    if (c == '}' && brace_depth > 0) --brace_depth;
    if (brace_depth > 0 && c == '"') {
      // Copy a quoted value whole: operators inside quotes are not matchers.
      const size_t close = text.find('"', at + 1);
      // An unclosed quote copies the rest of the text, which ends the loop.
      const size_t end = close == std::string::npos ? text.size() : close + 1;
      out.append(text, at, end - at);
      at = end - 1;
      continue;
    }
    // An '=' not already followed by '~' is a candidate matcher: the whole of `=` or the second
    // half of `!=`.
    if (brace_depth > 0 && c == '=' && (at + 1 >= text.size() || text[at + 1] != '~')) {
      // The value that follows: optional blanks, then a quoted text.
      size_t value = at + 1;
      while (value < text.size() && text[value] == ' ') ++value;
      if (value < text.size() && text[value] == '"') {
        const size_t close = text.find('"', value + 1);
        // The '|' must fall between the value's own quotes: job="a|b" qualifies, but job="a"
        // followed later by a '|' does not.
        if (close != std::string::npos &&
            text.find('|', value + 1) < close) {
          // For `!=` the '!' is already in out, so only '~' is added and the '=' dropped:
          // env!="a|b" becomes env!~"a|b", and env="a|b" becomes env=~"a|b". The quoted value is
          // then copied whole on the next pass.
          const bool negated = !out.empty() && out.back() == '!';
          if (negated) {
            out.back() = '!';
            out += '~';
          } else {
            out += "=~";
          }
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> interval_for_window(uint64_t seconds) {
  // The upper bounds are inclusive: 300 s gives ("5s", "15s"), 301 s gives ("30s", "1m"), 3600 s
  // gives ("1m", "2m"), and anything past 86400 s gives ("10m", "20m").
  if (seconds <= 300) return {"5s", "15s"};
  if (seconds <= 1800) return {"30s", "1m"};
  if (seconds <= 3600) return {"1m", "2m"};
  if (seconds <= 21600) return {"2m", "5m"};
  if (seconds <= 86400) return {"5m", "10m"};
  return {"10m", "20m"};
}

Json builtin_variables(const core::protos::TimeRange& window) {
  // An empty or reversed window counts as zero seconds and lands in the smallest step. Example:
  // time_geq 1000 and time_lt 4600 give length 3600, so __range is "3600s", __from "1000000" and
  // __to "4600000".
  const uint64_t length = window.time_lt() > window.time_geq() ? window.time_lt() - window.time_geq() : 0;
  const auto [interval, rate_interval] = interval_for_window(length);
  return Json{{"__interval", interval},
              {"__rate_interval", rate_interval},
              {"__range", std::to_string(length) + "s"},
              {"__from", std::to_string(window.time_geq() * 1000)},
              {"__to", std::to_string(window.time_lt() * 1000)}};
}

std::string variable_value_text(const Json& value) {
  // Null becomes empty text and a string its raw characters without quotes. A list becomes its
  // items joined with '|', recursively, so [["a","b"],"c"] gives "a|b|c". Any other value becomes
  // its JSON text.
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string joined;
    for (size_t index = 0; index < value.size(); ++index) {
      if (index > 0) joined += '|';
      joined += variable_value_text(value[index]);
    }
    return joined;
  }
  return to_json_text(value);
}

Resolved resolve_variables(std::string_view text, const Json& variables) {
  Resolved resolved;
  // Set when any substituted value was a list; only then is the '|' rewrite applied.
  bool multi_valued = false;
  std::string& out = resolved.text;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '$') {
      out.push_back(text[at++]);
      continue;
    }
    auto reference = reference_at(text, at, false);
    if (!reference) {
      out.push_back(text[at++]);
      continue;
    }
    // A variables value that isn't an object makes every reference unknown.
    const auto found = variables.is_object() ? variables.find(reference->name) : variables.end();
    if (!variables.is_object() || found == variables.end()) {
      // Each unknown name is recorded once, in first-seen order, and its reference text, suffix
      // included, is copied unchanged.
      if (std::find(resolved.unknown.begin(), resolved.unknown.end(), reference->name) == resolved.unknown.end())
        resolved.unknown.push_back(reference->name);
      out.append(text.substr(at, reference->end - at));
    } else {
      if (found->is_array()) multi_valued = true;
      out += variable_value_text(*found);
    }
    // Scanning resumes after the reference, so substituted text is never scanned again for
    // references.
    at = reference->end;
  }
  // The rewrite covers every brace group of the finished output, not just the spots where a list
  // value was inserted.
  if (multi_valued && out.find('|') != std::string::npos) out = regex_matchers_for_lists(out);
  return resolved;
}

std::string resolve_template_variables(std::string_view text, const Json& variables,
                                       const core::protos::TimeRange& window) {
  // Caller variables are set after the built-ins, so a caller's "__interval" replaces the computed
  // one.
  Json all = builtin_variables(window);
  if (variables.is_object()) {
    for (const auto& [name, value] : variables.items()) all[name] = value;
  }
  Resolved resolved = resolve_variables(text, all);
  if (!resolved.unknown.empty()) {
    std::string known;
    // The names offered come from the merged object, built-ins included, separated by commas.
    for (const auto& [name, value] : all.items()) known += (known.empty() ? "" : ", ") + name;
    for (const auto& name : resolved.unknown) {
      log_warning("Template variable '$" + name + "' referenced but not found in available variables: " + known);
    }
  }
  return std::move(resolved.text);
}

std::vector<std::string> referenced_variables(std::string_view text) {
  // A set yields the names sorted and without duplicates.
  std::set<std::string> names;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '$') continue;
    // With any_suffix, "${x:whatever}" yields "x", so a name is found whatever suffix follows it.
    if (auto reference = reference_at(text, at, true)) {
      names.insert(reference->name);
      // The loop's increment then steps past the reference's end, so text inside "${a}" is not
      // scanned again.
      at = reference->end - 1;
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace morvane::toolkit::grafana
