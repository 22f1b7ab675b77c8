/*
 * Turns a dashboard's widgets into query-range inputs and shapes the series that come back.
 * Variable values are gathered first from the dashboard's declared variables and any caller
 * overrides. panel_builder_queries then copies each builder query and formula, names it, stamps
 * the step and rewrites filter values that reference a variable through resolved. panel_kind maps
 * a panel type to one of three kinds, and panel_series uses that kind to keep either every point
 * or only the latest point of each series before tagging it with the panel title.
 */
#include "families/signoz/dashboard_panels.h"

#include <array>

#include "common/text.h"
#include "families/signoz/apm_queries.h"

namespace morvane::toolkit::signoz {

namespace {

// A panel holds at most one query per letter.
constexpr size_t kMaxPanelQueries = 26;
// Filter lists nest no deeper than a list of values.
constexpr int kMaxValueDepth = 2;

// Reads a key without inserting it. A non-object or an absent key yields one shared static null,
// so callers can chain lookups through missing structure and still hold a valid reference.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

//! The variable a filter value names as a whole, if it names one.
std::optional<std::string> referenced_variable(std::string_view value) {
  value = trim(value);
  std::string_view name;
  // The template form must start with a dot after its inner blanks are trimmed: "{{ .env }}" gives
  // "env", while "{{env}}" gives nothing. Requiring a size above 4 keeps the empty "{{}}" out.
  if (value.size() > 4 && value.substr(0, 2) == "{{" && value.substr(value.size() - 2) == "}}") {
    name = trim(value.substr(2, value.size() - 4));
    if (name.empty() || name.front() != '.') return std::nullopt;
    name.remove_prefix(1);
  } else if (value.size() > 4 && value.substr(0, 2) == "[[" && value.substr(value.size() - 2) == "]]") {
    // The bracket form takes the inside untrimmed, so "[[ env ]]" keeps its blanks and is then
    // rejected by the character check below.
    name = value.substr(2, value.size() - 4);
  } else if (value.size() > 1 && value.front() == '$') {
    name = value.substr(1);
  } else {
    return std::nullopt;
  }
  // A name holding blanks, braces, brackets, "$" or a dot is not a plain reference, so "$a.b" and
  // "{{ .a.b }}" stay literal values.
  if (name.empty() || name.find_first_of(" {}[]$.") != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// Only strings and arrays are rewritten. Depth 0 is the filter value itself and depth 1 its
// elements, so an array nested inside the list comes back unchanged. A string that names an
// unknown variable is kept as written.
Json resolved(const Json& value, const Json& variables, int depth) {
  if (value.is_string()) {
    const auto name = referenced_variable(value.get_ref<const std::string&>());
    if (name && variables.is_object() && variables.contains(*name)) return variables[*name];
    return value;
  }
  if (value.is_array() && depth < kMaxValueDepth) {
    Json out = Json::array();
    for (const auto& element : value) {
      Json one = resolved(element, variables, depth + 1);
      // A list variable inside a list of values adds its elements.
      if (one.is_array()) {
        // With env = ["a","b"], the value ["$env","c"] becomes ["a","b","c"].
        for (auto& inner : one) out.push_back(std::move(inner));
      } else {
        out.push_back(std::move(one));
      }
    }
    return out;
  }
  return value;
}

// Edits the query in place. Only the value of each object in filters.items is touched, and a query
// without that shape passes through unchanged.
void resolve_filters(Json& query, const Json& variables) {
  if (!query.is_object()) return;
  auto filters = query.find("filters");
  if (filters == query.end() || !filters->is_object()) return;
  auto items = filters->find("items");
  if (items == filters->end() || !items->is_array()) return;
  for (auto& item : *items) {
    if (item.is_object() && item.contains("value")) item["value"] = resolved(item["value"], variables, 0);
  }
}

}  // namespace

std::optional<std::string> panel_kind(std::string_view panel_type) {
  // Matching happens after trimming and lower-casing, so " TimeSeries " counts as "graph".
  const std::string type = ascii_lower(trim(panel_type));
  for (const char* graph : {"bar", "line", "area", "histogram", "pie", "scatter", "timeseries", "graph"}) {
    if (type == graph) return "graph";
  }
  if (type == "table" || type == "list") return "table";
  for (const char* value : {"value", "stat", "singlestat", "gauge"}) {
    if (type == value) return "value";
  }
  return std::nullopt;
}

Json dashboard_variable_values(const Json& dashboard, const Json& overrides) {
  Json values = Json::object();
  const Json& declared = member(dashboard, "variables");
  if (declared.is_object()) {
    for (const auto& [id, variable] : declared.items()) {
      const Json& name = member(variable, "name");
      // Variables are keyed by their name field, not by their id. An unnamed variable is skipped,
      // and a name shared by two variables leaves one entry, whichever is written last.
      if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
      const Json& selected = member(variable, "selectedValue");
      // A null or missing selectedValue falls back to defaultValue, which may itself be null.
      values[name.get<std::string>()] = selected.is_null() ? member(variable, "defaultValue") : selected;
    }
  }
  if (overrides.is_object()) {
    // Overrides win over both selected and default values, and they may add names the dashboard
    // never declared.
    for (const auto& [name, value] : overrides.items()) values[name] = value;
  }
  return values;
}

std::optional<Json> panel_builder_queries(const Json& widget, const Json& variables, int64_t step_seconds) {
  const Json& query = member(widget, "query");
  const Json& type = member(query, "queryType");
  // A missing or non-string queryType counts as builder; only an explicit other type opts out.
  if (type.is_string() && type.get_ref<const std::string&>() != "builder") return std::nullopt;
  const Json& builder = member(query, "builder");
  Json queries = Json::object();
  // The letter advances once per data entry, named or not. For data entries [unnamed, "X",
  // unnamed] the names are "A", "X" and "C". An unnamed formula takes the current letter without
  // advancing it.
  char letter = 'A';
  for (const char* list : {"queryData", "queryFormulas"}) {
    const Json& entries = member(builder, list);
    if (!entries.is_array()) continue;
    for (const auto& entry : entries) {
      // Non-objects are skipped. Once 26 queries are held, the remaining entries are passed over.
      if (!entry.is_object() || queries.size() >= kMaxPanelQueries) continue;
      Json one = entry;
      const Json& given = member(entry, "queryName");
      std::string name = given.is_string() && !given.get_ref<const std::string&>().empty()
                             ? given.get<std::string>()
                             : std::string(1, letter);
      if (std::string_view(list) == "queryData") {
        ++letter;
        one["queryName"] = name;
        // A data query gets its own name as its expression when it lacks a string one; formulas
        // keep whatever they carry.
        if (!one.contains("expression") || !one["expression"].is_string()) one["expression"] = name;
      }
      one["stepInterval"] = step_seconds;
      resolve_filters(one, variables);
      // Queries are keyed by name, so a repeated name overwrites the earlier query.
      queries[name] = std::move(one);
    }
  }
  // No builder section, or only non-object entries, gives nothing rather than an empty object.
  if (queries.empty()) return std::nullopt;
  return queries;
}

std::vector<Series> panel_series(const std::string& kind, SeriesAnswer& answer, const std::string& title) {
  std::vector<Series> all = answer_series(answer);
  for (auto& series : all) {
    // A "value" panel shows one number, so each series keeps its point with the greatest
    // timestamp. Because of >=, the later of two tied points wins.
    if (kind == "value" && series.datapoints.size() > 1) {
      auto latest = series.datapoints.front();
      for (const auto& point : series.datapoints) {
        if (point.first >= latest.first) latest = point;
      }
      series.datapoints = {latest};
    }
    // The title label is appended to every series, whatever the kind.
    series.labels.emplace_back("panel_title", title);
  }
  return all;
}

}  // namespace morvane::toolkit::signoz
