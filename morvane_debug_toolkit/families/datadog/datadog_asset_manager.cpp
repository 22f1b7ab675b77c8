/*
 * Turns raw Datadog data, keyed by service name or dashboard id, into asset records.
 * get_asset_options lists the metric families of each service. get_asset_values keeps the services
 * or dashboards that the filter names and wraps each one in a collection entry that carries the
 * model type and the current time. Dashboards go through datadog_dashboard_asset, which flattens
 * the widgets, with one level of groups, into panels of per-request widgets holding queries and
 * formulas. Filters may hold only the one key expected for the model type; any other key throws.
 */
#include "families/datadog/datadog_asset_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "families/datadog/json_members.h"

namespace morvane::toolkit {

namespace {

using core::protos::SourceModelType;

using datadog::array_member;
using datadog::member;
using datadog::text_member;
using datadog::text_of;

std::string kind_name(SourceModelType model_type) { return core::protos::SourceModelType_Name(model_type); }

// Marked noreturn so that callers need no value after the call; the message names the enum value
// through SourceModelType_Name.
[[noreturn]] void unsupported(SourceModelType model_type) {
  throw ToolkitError("Unsupported model type: " + kind_name(model_type));
}

//! The filter's body for `expected` (its one key); none without filters.
const Json* filter_of(const Json& filters, std::string_view expected) {
  // A non-object or empty filter means no filtering. Every key must equal `expected`: a
  // {"datadog_dashboard": ...} filter sent for services throws "Invalid filter:
  // datadog_dashboard".
  if (!filters.is_object() || filters.empty()) return nullptr;
  for (const auto& [kind, body] : filters.items()) {
    if (kind != expected) throw ToolkitError("Invalid filter: " + kind);
  }
  return &filters[std::string(expected)];
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json collection_of(std::string_view member_name, SourceModelType model_type, std::vector<Json> assets) {
  Json wrapped = Json::array();
  // The time is read once before the loop, so every entry of one call shares the same last_updated
  // seconds. Every entry gets id 0.
  const int64_t now = now_seconds();
  for (auto& asset : assets) {
    wrapped.push_back({{"id", 0},
                       {"connector_type", "DATADOG"},
                       {"type", kind_name(model_type)},
                       {"last_updated", now},
                       {std::string(member_name), std::move(asset)}});
  }
  return {{"datadog", {{"assets", std::move(wrapped)}}}};
}

// --- services ---

Json service_asset(const std::string& service, const Json& raw, const std::set<std::string>* families) {
  // Environments keep their first-seen order without duplicates, and empty names are dropped by
  // add_environment.
  std::vector<std::string> environments;
  auto add_environment = [&](const std::string& env) {
    if (!env.empty() && std::find(environments.begin(), environments.end(), env) == environments.end()) {
      environments.push_back(env);
    }
  };
  if (raw.is_object()) {
    for (const auto& [key, value] : raw.items()) {
      // Every top-level key of the service's raw object except "metrics" counts as an environment
      // name.
      if (key != "metrics") add_environment(key);
    }
  }
  Json metrics = Json::array();
  for (const auto& metric : array_member(raw, "metrics")) {
    const std::string family = text_member(metric, "family");
    // A null or empty family set keeps every metric. Otherwise only the listed families are kept,
    // so a metric without a family is dropped.
    if (families != nullptr && !families->empty() && families->count(family) == 0) continue;
    Json tags = Json::array();
    for (const auto& tag : array_member(metric, "tags")) {
      const std::string text = text_of(tag);
      tags.push_back(text);
      // A tag "env:prod" adds the environment "prod". A bare "env:" gives an empty name, which is
      // ignored.
      if (text.rfind("env:", 0) == 0) add_environment(text.substr(4));
    }
    metrics.push_back({{"metric", text_member(metric, "id")}, {"metric_family", family}, {"tags", std::move(tags)}});
  }
  return {{"service_name", service}, {"environments", environments}, {"metrics", std::move(metrics)}};
}

Json service_values(const Json& filters, const Json& raw_data) {
  const Json* filter = filter_of(filters, "datadog_service");
  // Service name → wanted families (empty: all).
  std::map<std::string, std::set<std::string>> wanted;
  if (filter != nullptr) {
    for (const auto& service : array_member(*filter, "services")) {
      auto& families = wanted[text_member(service, "name")];
      for (const auto& family : array_member(service, "metric_families")) families.insert(text_of(family));
    }
  }
  std::vector<Json> assets;
  if (raw_data.is_object()) {
    for (const auto& [service, raw] : raw_data.items()) {
      const std::set<std::string>* families = nullptr;
      if (filter != nullptr) {
        const auto found = wanted.find(service);
        // With a filter, any service it does not name is left out entirely.
        if (found == wanted.end()) continue;
        families = &found->second;
      }
      assets.push_back(service_asset(service, raw, families));
    }
  }
  return collection_of("datadog_service", SourceModelType::DATADOG_SERVICE, std::move(assets));
}

// --- dashboards ---

Json widget_of(const std::string& id, const std::string& title, const std::string& type, std::string response_kind,
               Json queries, Json formulas) {
  return {{"id", id},
          {"title", title},
          {"widget_type", type},
          {"response_type", std::move(response_kind)},
          {"queries", std::move(queries)},
          {"formulas", std::move(formulas)}};
}

//! The queries of one widget definition, one widget per request (a widget
//! without requests, such as a note, is kept without queries).
void add_widgets(const Json& widget, Json& out) {
  const std::string id = text_member(widget, "id");
  const Json& definition = member(widget, "definition");
  const std::string type = text_member(definition, "type");
  const std::string title = text_member(definition, "title");
  const Json& requests = member(definition, "requests");
  // A requests object with a "fill" object takes a single metrics query from fill.q, named query1,
  // with the formula query1. The response kind defaults to timeseries.
  if (requests.is_object() && member(requests, "fill").is_object()) {
    const std::string kind = text_member(requests, "response_format");
    out.push_back(widget_of(id, title, type, kind.empty() ? "timeseries" : kind,
                            Json::array({{{"data_source", "metrics"}, {"name", "query1"},
                                          {"query", text_member(requests["fill"], "q")}}}),
                            Json::array({{{"formula", "query1"}}})));
    return;
  }
  // A widget with a non-array or empty requests member is still listed, with empty queries and
  // formulas.
  if (!requests.is_array() || requests.empty()) {
    out.push_back(widget_of(id, title, type, "timeseries", Json::array(), Json::array()));
    return;
  }
  // A type containing "table" (such as "query_table") defaults its requests to the scalar response
  // kind instead of timeseries.
  const bool table = type.find("table") != std::string::npos;
  for (const auto& request : requests) {
    std::string kind = text_member(request, "response_format");
    if (kind.empty()) kind = table ? "scalar" : "timeseries";
    Json queries = Json::array();
    Json formulas = array_member(request, "formulas");
    // A single query object becomes one query. data_source defaults to "metrics" and name defaults
    // to "query1", and the text comes from query_string. The formulas stay as the request gave
    // them.
    if (const Json& logs = member(request, "query"); logs.is_object()) {
      const std::string source = text_member(logs, "data_source");
      const std::string name = text_member(logs, "name");
      queries.push_back({{"data_source", source.empty() ? "metrics" : source},
                         {"name", name.empty() ? "query1" : name},
                         {"query", text_member(logs, "query_string")}});
    } else if (const std::string q = text_member(request, "q"); !q.empty()) {
      // The classic form: one metric query in "q".
      queries.push_back({{"data_source", "metrics"}, {"name", "query1"}, {"query", q}});
      // The request's own formulas are replaced, so that the classic query is always answered
      // through query1.
      formulas = Json::array({{{"formula", "query1"}}});
    } else {
      // Without "query" or "q", the request's queries array is copied as it stands; if it is
      // missing, the array comes out empty.
      queries = array_member(request, "queries");
    }
    out.push_back(widget_of(id, title, type, kind, std::move(queries), std::move(formulas)));
  }
}

}  // namespace

Json datadog_dashboard_asset(const Json& definition) {
  Json panels = Json::array();
  for (const auto& widget : array_member(definition, "widgets")) {
    const Json& inner = member(widget, "definition");
    Json widgets = Json::array();
    // A group's child widgets are flattened into the group's panel. A group nested inside a group
    // is skipped rather than expanded.
    if (text_member(inner, "type") == "group") {
      for (const auto& child : array_member(inner, "widgets")) {
        if (text_member(member(child, "definition"), "type") != "group") add_widgets(child, widgets);
      }
    } else {
      add_widgets(widget, widgets);
    }
    // Each top-level widget becomes one panel, whose id and title come from that widget even when
    // it is a group.
    panels.push_back({{"id", text_member(widget, "id")}, {"title", text_member(inner, "title")},
                      {"widgets", std::move(widgets)}});
  }
  return {{"id", text_member(definition, "id")},
          {"url", text_member(definition, "url")},
          {"title", text_member(definition, "title")},
          {"description", text_member(definition, "description")},
          {"template_variables", array_member(definition, "template_variables")},
          {"panels", std::move(panels)}};
}

DatadogAssetManager::DatadogAssetManager() { source = core::protos::DATADOG; }

Json DatadogAssetManager::get_asset_options(SourceModelType model_type, const Json& raw_data) const {
  if (model_type != SourceModelType::DATADOG_SERVICE) unsupported(model_type);
  Json services = Json::array();
  if (raw_data.is_object()) {
    for (const auto& [service, raw] : raw_data.items()) {
      std::vector<std::string> families;
      for (const auto& metric : array_member(raw, "metrics")) {
        const std::string family = text_member(metric, "family");
        // Families are listed in first-seen order, without duplicates or empty names, across all
        // of the service's metrics.
        if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end()) {
          families.push_back(family);
        }
      }
      services.push_back({{"name", service}, {"metric_families", families}});
    }
  }
  return {{"services", std::move(services)}};
}

Json DatadogAssetManager::get_asset_values(const core::protos::connectors::Connector&, const Json& filters,
                                           SourceModelType model_type, const Json& raw_data) const {
  if (model_type == SourceModelType::DATADOG_SERVICE) return service_values(filters, raw_data);
  if (model_type != SourceModelType::DATADOG_DASHBOARD) unsupported(model_type);
  const Json* filter = filter_of(filters, "datadog_dashboard");
  std::set<std::string> ids;
  if (filter != nullptr) {
    // When a filter is given, only these ids are kept, so a filter without ids keeps no dashboard.
    for (const auto& id : array_member(*filter, "ids")) ids.insert(text_of(id));
  }
  std::vector<Json> assets;
  if (raw_data.is_object()) {
    for (const auto& [id, definition] : raw_data.items()) {
      if (filter != nullptr && ids.count(id) == 0) continue;
      Json asset = datadog_dashboard_asset(definition);
      // When the definition has no id of its own, the raw_data key becomes the asset's id.
      if (text_member(asset, "id").empty()) asset["id"] = id;
      assets.push_back(std::move(asset));
    }
  }
  return collection_of("datadog_dashboard", SourceModelType::DATADOG_DASHBOARD, std::move(assets));
}

}  // namespace morvane::toolkit
