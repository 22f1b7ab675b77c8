/*
 * Resolves a dashboard's variables to concrete values. extract_dashboard_variables visits the
 * variables by their order field and stores each resolved selection in a running map. Through
 * substitute_variables, that map lets a query variable's SQL name variables that come earlier in
 * the order. Query variables run their SQL through the processor and gather the distinct plain
 * cells of the returned rows; the other variables read their custom or textbox values. Each
 * variable ends up with its type, its values and a selection that falls back to the first value.
 */
#include "families/signoz/dashboard_variables.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "families/signoz/signoz_api_processor.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit::signoz {

namespace {

// At most 100 variables are read, and each query variable gathers at most about 1000 distinct
// values.
constexpr size_t kMaxVariables = 100;
constexpr size_t kMaxValues = 1000;

// Doubles each single quote and each backslash, so it's becomes 'it''s' and a\b becomes 'a\\b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string literal(const Json& value) {
  // A list stands for its first element, so ["x","y"] becomes 'x'. An empty list, null or an
  // object becomes the empty literal ''.
  if (value.is_array()) return value.empty() ? "''" : literal(value.front());
  if (value.is_string()) return quoted(value.get<std::string>());
  if (value.is_boolean() || value.is_number()) return value.dump();
  return "''";
}

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

//! The distinct plain cells of one row (its `data`, else the row), up to
//! kMaxValues in all.
void collect_row(const Json& row, std::vector<Json>& values) {
  if (values.size() >= kMaxValues) return;
  const Json& cells = row.is_object() && row.contains("data") ? row["data"] : row;
  if (!cells.is_object()) return;
  for (const auto& [name, cell] : cells.items()) {
    // Timestamps, nulls and nested arrays or objects are skipped. Equal cells are kept once by
    // comparing each against every value gathered so far.
    if (name == "timestamp" || cell.is_null() || cell.is_structured()) continue;
    if (std::find(values.begin(), values.end(), cell) == values.end()) values.push_back(cell);
  }
}

// Walks at most eight levels looking for an object with a rows array. Once such an array is found,
// the object's other members are not searched.
void collect_cells(const Json& node, std::vector<Json>& values, int depth) {
  if (depth > 8 || values.size() >= kMaxValues) return;
  if (node.is_object()) {
    if (auto rows = node.find("rows"); rows != node.end() && rows->is_array()) {
      for (const auto& row : *rows) collect_row(row, values);
      return;
    }
    for (const auto& [name, child] : node.items()) collect_cells(child, values, depth + 1);
  } else if (node.is_array()) {
    for (const auto& child : node) collect_cells(child, values, depth + 1);
  }
}

Json listed_values(const Json& variable) {
  Json values = Json::array();
  const std::string custom = text_of(variable, "customValue");
  size_t start = 0;
  // customValue "a, b,,c" gives ["a","b","c"]: each comma-separated part is trimmed and empty
  // parts are dropped. With a trailing comma, start reaches the size and the next step moves it
  // past, which ends the loop.
  while (!custom.empty() && start <= custom.size()) {
    const size_t comma = std::min(custom.find(',', start), custom.size());
    const auto part = trim(std::string_view(custom).substr(start, comma - start));
    if (!part.empty()) values.push_back(std::string(part));
    start = comma + 1;
  }
  // A textbox value is used only when no custom values were found, and it keeps its JSON type.
  if (values.empty() && variable.contains("textboxValue") && !variable["textboxValue"].is_null()) {
    values.push_back(variable["textboxValue"]);
  }
  return values;
}

}  // namespace

std::string substitute_variables(const std::string& sql, const Json& values) {
  std::string out;
  size_t pos = 0;
  while (pos < sql.size()) {
    const size_t open = sql.find("{{", pos);
    // An unmatched "{{" or "}}" stops the scan, and the rest of the text from pos is appended
    // unchanged below.
    if (open == std::string::npos) break;
    const size_t close = sql.find("}}", open + 2);
    if (close == std::string::npos) break;
    std::string_view inner = trim(std::string_view(sql).substr(open + 2, close - open - 2));
    out += sql.substr(pos, open - pos);
    // Only names with a leading dot are replaced, after trimming. With env = "prod", "{{ .env }}"
    // becomes 'prod', while "{{env}}" or an unknown name is copied back verbatim.
    if (!inner.empty() && inner.front() == '.' && values.is_object() && values.contains(std::string(inner.substr(1)))) {
      out += literal(values[std::string(inner.substr(1))]);
    } else {
      out += sql.substr(open, close + 2 - open);
    }
    pos = close + 2;
  }
  out += sql.substr(std::min(pos, sql.size()));
  return out;
}

Json extract_dashboard_variables(SignozApiProcessor& processor, const Json& details) {
  Json variables = Json::object();
  const Json* holder = &details;
  // The details may be wrapped in a data envelope or be the inner object itself.
  if (details.is_object() && details.contains("data") && details["data"].is_object()) holder = &details["data"];
  if (!holder->is_object() || !holder->contains("variables") || !(*holder)["variables"].is_object()) return variables;
  const Json& declared = (*holder)["variables"];

  std::vector<const Json*> ordered;
  for (const auto& [id, variable] : declared.items()) {
    if (variable.is_object() && ordered.size() < kMaxVariables) ordered.push_back(&variable);
  }
  // Variables without a numeric order sort after the ordered ones, as 1e9. stable_sort keeps ties
  // in their read order, and this order decides which earlier variables a query can reference.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
    const auto order = [](const Json* v) { return v->contains("order") && (*v)["order"].is_number() ? (*v)["order"].get<double>() : 1e9; };
    return order(a) < order(b);
  });

  Json current = Json::object();
  const int64_t now = signoz_now();
  for (const Json* variable : ordered) {
    const std::string name = text_of(*variable, "name");
    if (name.empty()) continue;
    const std::string type = text_of(*variable, "type");
    Json values = Json::array();
    if (type == "QUERY") {
      const std::string sql = substitute_variables(text_of(*variable, "queryValue"), current);
      if (!sql.empty()) {
        // The rows of the first result are read one at a time; the
        // answer's other results, if any, after them.
        AnswerItems answer = processor.query_clickhouse_rows(sql, (now - 3 * 3600) * 1000, now * 1000, "traces");
        const Json& rest = answer.rest();
        // A failed query is logged and the variable gets no values. It is still recorded, so later
        // variables see its selection.
        if (rest.is_object() && rest.contains("error")) {
          log_warning("Signoz variable '" + name + "' query failed: " + cut_for_log(rest.dump(), 500));
        } else {
          std::vector<Json> cells;
          answer.for_each([&cells](const Json& row) { collect_row(row, cells); });
          collect_cells(rest, cells, 0);
          for (auto& cell : cells) values.push_back(std::move(cell));
        }
      }
    } else {
      values = listed_values(*variable);
    }
    // selectedValue is kept even when it is not among the values. Only a missing or null selection
    // falls back to the first value, and it stays null when there are no values.
    Json selected = variable->contains("selectedValue") ? (*variable)["selectedValue"] : Json(nullptr);
    if (selected.is_null() && !values.empty()) selected = values.front();
    // current holds only the selections that later queries substitute; the result holds type and
    // values as well.
    current[name] = selected;
    variables[name] = {{"type", type}, {"values", values}, {"selected", selected}};
  }
  return variables;
}

}  // namespace morvane::toolkit::signoz
