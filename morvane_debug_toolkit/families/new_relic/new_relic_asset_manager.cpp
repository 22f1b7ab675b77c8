/*
 * Turns the raw New Relic data held for a connector into asset listings and form options.
 * get_asset_options maps applications to their names and dashboards to their pages.
 * get_asset_values first checks the filter's kind, then keeps the matching applications with their
 * golden and APM metrics, or the matching dashboards with their pages and query-bearing widgets,
 * and wraps each asset with collection_of. Both dashboard model types share one builder, differing
 * only in whether a widget's queries stay together or are split.
 */
#include "families/new_relic/new_relic_asset_manager.h"

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "core/errors.h"

namespace morvane::toolkit {

namespace {

using core::protos::SourceModelType;

std::string kind_name(SourceModelType model_type) { return core::protos::SourceModelType_Name(model_type); }

// A missing member, a non-array member or a non-object value all give an empty array, so loops
// over raw data never throw on a bad shape.
Json list_of(const Json& value, const char* name) {
  return value.is_object() && value.contains(name) && value[name].is_array() ? value[name] : Json::array();
}

// Missing or non-string members become a string value rather than null or another type, so output
// fields stay strings.
Json text_of(const Json& value, const char* name) {
  return value.is_object() && value.contains(name) && value[name].is_string() ? value[name] : Json("");
}

// Strings give their text, anything else its JSON: the number 42 and the string "42" both give 42,
// so ids of either type compare equal.
std::string plain(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

const Json* filter_of(const Json& filters, std::string_view expected) {
  // No filter (null, non-object or {}) gives nullptr, which callers read as keep everything; any
  // foreign key throws, even beside the expected one, as {"x": {}} throws "Invalid filter: x".
  if (!filters.is_object() || filters.empty()) return nullptr;
  for (const auto& [kind, body] : filters.items()) {
    if (kind != expected) throw ToolkitError("Invalid filter: " + kind);
  }
  return &filters[std::string(expected)];
}

Json collection_of(const char* member, SourceModelType model_type, Json assets) {
  // One timestamp for the whole batch, so every asset of a call shares last_updated.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json wrapped = Json::array();
  for (auto& asset : assets) {
    wrapped.push_back({{"id", 0},
                       {"connector_type", "NEW_RELIC"},
                       {"type", kind_name(model_type)},
                       {"last_updated", now},
                       {member, std::move(asset)}});
  }
  return {{"new_relic", {{"assets", std::move(wrapped)}}}};
}

Json application_options(const Json& raw) {
  Json names = Json::array();
  if (raw.is_object()) {
    // One name per application in raw's iteration order, so duplicate and unnamed entries are
    // listed as they are.
    for (const auto& [guid, application] : raw.items()) names.push_back(text_of(application, "name"));
  }
  return {{"application_names", names}};
}

Json dashboard_options(const Json& raw) {
  Json dashboards = Json::array();
  if (raw.is_object()) {
    for (const auto& [guid, dashboard] : raw.items()) {
      Json pages = Json::array();
      for (const auto& page : list_of(dashboard, "pages")) {
        pages.push_back({{"page_guid", text_of(page, "guid")}, {"page_name", text_of(page, "name")}});
      }
      dashboards.push_back({{"dashboard_guid", guid}, {"dashboard_name", text_of(dashboard, "name")},
                            {"page_options", pages}});
    }
  }
  return {{"dashboards", dashboards}};
}

Json application_values(const Json& filters, const Json& raw) {
  // The filter is checked before raw, so a foreign filter throws even when raw is not an object.
  const Json* filter = filter_of(filters, "new_relic_entity_application_model_filters");
  std::set<std::string> names;
  if (filter != nullptr) {
    for (const auto& name : list_of(*filter, "application_names")) names.insert(plain(name));
  }
  Json assets = Json::array();
  if (!raw.is_object()) return collection_of("new_relic_entity_application", SourceModelType::NEW_RELIC_ENTITY_APPLICATION, assets);
  for (const auto& [guid, application] : raw.items()) {
    const std::string name = plain(text_of(application, "name"));
    // An empty name set keeps every application; otherwise the match is by exact text, so asking
    // for checkout skips Checkout.
    if (!names.empty() && names.count(name) == 0) continue;
    Json golden = Json::array();
    // goldenMetrics.metrics is read through a JSON pointer with an array default, and the loop
    // below still guards against a non-array value there.
    const Json metrics = application.is_object() ? application.value("/goldenMetrics/metrics"_json_pointer, Json::array())
                                                 : Json::array();
    for (const auto& metric : metrics.is_array() ? metrics : Json::array()) {
      golden.push_back({{"golden_metric_name", text_of(metric, "name")},
                        {"golden_metric_unit", text_of(metric, "unit")},
                        {"golden_metric_nrql_expression", text_of(metric, "query")}});
    }
    Json apm = Json::array();
    for (const auto& view : list_of(application, "apm_summary")) {
      apm.push_back({{"metric_name", text_of(view, "name")},
                     {"metric_unit", text_of(view, "unit")},
                     {"metric_nrql_expression", text_of(view, "query")}});
    }
    assets.push_back({{"application_entity_guid", guid},
                      {"application_name", name},
                      {"golden_metrics", golden},
                      {"apm_metrics", apm}});
  }
  return collection_of("new_relic_entity_application", SourceModelType::NEW_RELIC_ENTITY_APPLICATION, assets);
}

//! A widget's type and queries: the configuration kinds in a fixed order,
//! the last one present winning.
std::pair<std::string, std::vector<std::string>> widget_queries(const Json& widget) {
  std::string type;
  std::vector<std::string> queries;
  const Json configuration = widget.is_object() ? widget.value("configuration", Json()) : Json();
  if (!configuration.is_object()) return {type, queries};
  // Each kind present is visited in this order and clears the previous queries, so a widget
  // holding both bar and line settings ends as line with line's queries only.
  for (const char* kind : {"bar", "pie", "area", "line", "table", "markdown", "billboard"}) {
    if (!configuration.contains(kind) || configuration[kind].is_null()) continue;
    type = kind;
    queries.clear();
    for (const auto& query : list_of(configuration[kind], "nrqlQueries")) {
      const Json text = text_of(query, "query");
      if (!text.get<std::string>().empty()) queries.push_back(text);
    }
  }
  return {type, queries};
}

Json dashboard_values(const Json& filters, const Json& raw, bool second_form) {
  const Json* filter = filter_of(filters, "new_relic_entity_dashboard_model_filters");
  std::map<std::string, std::set<std::string>> wanted;  // dashboard -> pages (empty: all)
  if (filter != nullptr) {
    for (const auto& dashboard : list_of(*filter, "dashboards")) {
      // A dashboard listed without page_guids gets an empty page set, meaning all its pages; a
      // dashboard listed twice merges its page lists.
      auto& pages = wanted[plain(text_of(dashboard, "dashboard_guid"))];
      for (const auto& page : list_of(dashboard, "page_guids")) pages.insert(plain(page));
    }
  }
  Json assets = Json::array();
  static const Json kNone = Json::object();
  const Json& given = raw.is_object() ? raw : kNone;
  for (const auto& [guid, dashboard] : given.items()) {
    const auto listed = wanted.find(guid);
    // Once any dashboard is listed, unlisted dashboards are skipped.
    if (!wanted.empty() && listed == wanted.end()) continue;
    Json pages = Json::array();
    for (const auto& page : list_of(dashboard, "pages")) {
      const std::string page_guid = plain(text_of(page, "guid"));
      // Pages are filtered only for a listed dashboard whose page set is non-empty.
      if (listed != wanted.end() && !listed->second.empty() && listed->second.count(page_guid) == 0) continue;
      Json widgets = Json::array();
      for (const auto& widget : list_of(page, "widgets")) {
        const auto [type, queries] = widget_queries(widget);
        const Json id = widget.is_object() ? widget.value("id", Json()) : Json();
        // Widgets lacking a type, a non-empty query or an id are left out, so a kind without
        // nrqlQueries never yields a widget.
        if (type.empty() || queries.empty() || id.is_null()) continue;
        const Json title = text_of(widget, "title");
        // A widget with two queries gives one entry holding both in the second form, and two
        // entries, one per query, in the first.
        if (second_form) {
          widgets.push_back({{"widget_id", plain(id)}, {"widget_title", title}, {"widget_type", type},
                             {"widget_nrql_expressions", queries}});
        } else {
          for (const auto& query : queries) {
            widgets.push_back({{"widget_id", plain(id)}, {"widget_title", title}, {"widget_type", type},
                               {"widget_nrql_expression", query}});
          }
        }
      }
      pages.push_back({{"page_guid", page_guid}, {"page_name", text_of(page, "name")}, {"widgets", widgets}});
    }
    assets.push_back({{"dashboard_guid", guid}, {"dashboard_name", text_of(dashboard, "name")}, {"pages", pages}});
  }
  return second_form ? collection_of("new_relic_entity_dashboard_v2", SourceModelType::NEW_RELIC_ENTITY_DASHBOARD_V2, assets)
                     : collection_of("new_relic_entity_dashboard", SourceModelType::NEW_RELIC_ENTITY_DASHBOARD, assets);
}

}  // namespace

NewRelicAssetManager::NewRelicAssetManager() {
  source = core::protos::NEW_RELIC;
  // Only an options callable is registered per model type; values are served by get_asset_values
  // below.
  asset_type_callable_map[SourceModelType::NEW_RELIC_ENTITY_APPLICATION] = {{"options", application_options}};
  asset_type_callable_map[SourceModelType::NEW_RELIC_ENTITY_DASHBOARD] = {{"options", dashboard_options}};
  asset_type_callable_map[SourceModelType::NEW_RELIC_ENTITY_DASHBOARD_V2] = {{"options", dashboard_options}};
}

Json NewRelicAssetManager::get_asset_options(SourceModelType model_type, const Json& raw_data) const {
  switch (model_type) {
    case SourceModelType::NEW_RELIC_ENTITY_APPLICATION:
      return application_options(raw_data);
    case SourceModelType::NEW_RELIC_ENTITY_DASHBOARD:
    case SourceModelType::NEW_RELIC_ENTITY_DASHBOARD_V2:
      return dashboard_options(raw_data);
    default:
      throw ToolkitError("Unsupported model type: " + kind_name(model_type));
  }
}

// The connector is not read; the result depends only on the filters, the model type and the raw
// data.
Json NewRelicAssetManager::get_asset_values(const core::protos::connectors::Connector& /*connector*/,
                                            const Json& filters, SourceModelType model_type,
                                            const Json& raw_data) const {
  switch (model_type) {
    case SourceModelType::NEW_RELIC_ENTITY_APPLICATION:
      return application_values(filters, raw_data);
    case SourceModelType::NEW_RELIC_ENTITY_DASHBOARD:
      return dashboard_values(filters, raw_data, false);
    case SourceModelType::NEW_RELIC_ENTITY_DASHBOARD_V2:
      return dashboard_values(filters, raw_data, true);
    default:
      throw ToolkitError("Unsupported model type: " + kind_name(model_type));
  }
}

}  // namespace morvane::toolkit
