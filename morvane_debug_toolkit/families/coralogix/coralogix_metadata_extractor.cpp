/*
 * Reads a Coralogix team's dashboards and index mappings through an API processor built from the
 * connector's key, endpoint and TLS setting, and stores each kind as model metadata when anything
 * was gathered. extract_dashboards lists the dashboards, then fetches each one's details in turn.
 * It flattens each dashboard's widgets, from a top-level list or from the layout's sections and
 * rows, and picks each widget's query. A bound on the walk stops it after a set number of
 * dashboards and records the cut. extract_index_mappings turns each object under the answer's
 * top-level keys into one entry. Fetch failures are recorded under the step's name, and whatever
 * was gathered is still returned.
 */
#include "families/coralogix/coralogix_metadata_extractor.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "core/framework/asset_listing.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

//! An id written as text, a number, or {"value": ...}.
std::optional<std::string> widget_id_of(const Json& widget) {
  // Anything but an object holding "id" has no id, so callers skip it; every widget that gets an
  // id is therefore an object, which the later value() calls on it rely on.
  if (!widget.is_object() || !widget.contains("id")) return std::nullopt;
  const Json& id = widget["id"];
  // For {"id": {"value": ...}} the id is read from the inner object's "value"; otherwise it is
  // read from the widget's own "id".
  if (id.is_object()) return id_text(id, "value");
  return id_text(widget, "id");
}

//! The widgets of a dashboard's details: their own `widgets` list, else
//! those of the layout's sections and rows, in order.
Json widgets_of(const Json& details) {
  // A details object with its own "widgets" array wins outright, and the layout is then not read.
  if (details.contains("widgets") && details["widgets"].is_array()) return details["widgets"];
  // The layout is looked for under a "dashboard" object when there is one, else on the details
  // themselves.
  const Json& dashboard = details.contains("dashboard") && details["dashboard"].is_object() ? details["dashboard"]
                                                                                            : details;
  Json widgets = Json::array();
  // A missing path gives an empty array, and at each level a non-array or non-object counts as
  // empty, so a partial layout still yields the widgets it has. value() throws on details that are
  // not an object, and the caller records that as this dashboard's failure.
  const Json sections = dashboard.value("/layout/sections"_json_pointer, Json::array());
  for (const auto& section : sections.is_array() ? sections : Json::array()) {
    const Json rows = section.is_object() ? section.value("rows", Json::array()) : Json::array();
    for (const auto& row : rows.is_array() ? rows : Json::array()) {
      const Json list = row.is_object() ? row.value("widgets", Json::array()) : Json::array();
      for (const auto& widget : list.is_array() ? list : Json::array()) widgets.push_back(widget);
    }
  }
  return widgets;
}

// Null, "", {} and [] all count as no query and become null; 0, false and any other value are kept
// as they are.
Json non_empty_or_null(const Json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
      ((value.is_object() || value.is_array()) && value.empty())) {
    return nullptr;
  }
  return value;
}

Json widget_query(const Json& widget) {
  try {
    // A "type" that is missing or not a string counts as "", and it is lowered first, so "Metrics"
    // matches "metrics".
    const std::string type = ascii_lower(widget.value("type", Json("")).is_string()
                                             ? widget.value("type", std::string())
                                             : std::string());
    const Json config = widget.value("config", Json::object());
    const Json config_query = config.is_object() ? config.value("query", Json()) : Json();
    // For these four types only config.query counts, even when the widget has its own "query"; any
    // other type prefers the widget's own query and falls back to config.query.
    if (type == "dataprime" || type == "logs" || type == "metrics" || type == "spans") {
      return non_empty_or_null(config_query);
    }
    const Json own = non_empty_or_null(widget.value("query", Json()));
    return own.is_null() ? non_empty_or_null(config_query) : own;
  } catch (const std::exception& error) {
    log_error(std::string("Error extracting query from widget: ") + error.what());
    return nullptr;
  }
}

}  // namespace

CoralogixSourceMetadataExtractor::CoralogixSourceMetadataExtractor(std::string request_id,
                                                                   std::string connector_name, std::string api_key,
                                                                   std::string endpoint, std::string ssl_verify,
                                                                   std::optional<std::string> domain)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::CORALOGIX),
      processor_(std::move(api_key), std::move(endpoint), std::move(ssl_verify)),
      domain_(std::move(domain)) {}

CollectedModels CoralogixSourceMetadataExtractor::extract_dashboards() {
  return log_function_call("extract_dashboards", Json::array(), Json::object(), [&] {
    CollectedModels dashboards = CollectedModels::object();
    const std::string step = "extract_dashboards";
    Json listing;
    try {
      const auto answer = processor_.fetch_dashboards();
      // A missing answer is recorded as a failure and nothing is stored; an exception is recorded
      // the same way, with its text.
      if (!answer) {
        record_failure(step, "Error fetching Coralogix dashboards: the dashboard listing could not be read");
        return dashboards;
      }
      listing = *answer;
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error fetching Coralogix dashboards: ") + error.what());
      return dashboards;
    }
    Json entries;
    // An object's list is taken from the first of "dashboards", "data" and "items" it has,
    // whatever that value's type; an object with none of them is treated as one dashboard.
    if (listing.is_object()) {
      for (const char* key : {"dashboards", "data", "items"}) {
        if (listing.contains(key)) {
          entries = listing[key];
          break;
        }
      }
      if (entries.is_null()) entries = Json::array({listing});
    } else if (listing.is_array()) {
      entries = listing;
    } else {
      // A scalar answer is only warned about and is not recorded as a failure.
      log_warning(std::string("Unexpected dashboard response format: ") + listing.type_name());
      return dashboards;
    }
    // The catalog answers every dashboard in one list: the walk's bound holds
    // over it, and a cut names how many were left.
    std::vector<std::string> ids;
    // Entries that are not objects, or that have neither "id" nor "dashboard_id", are dropped
    // before the walk, so the bound and the cut count only usable ids.
    for (const auto& entry : entries.is_array() ? entries : Json::array()) {
      if (!entry.is_object()) continue;
      auto id = id_text(entry, "id");
      if (!id) id = id_text(entry, "dashboard_id");
      if (id) ids.push_back(std::move(*id));
    }
    extractors::WalkBound walk("dashboards", walk_bound_);
    for (size_t index = 0; index < ids.size(); ++index) {
      const std::string* id = &ids[index];
      if (!walk.admit()) {
        // The text is given the number of ids not yet fetched: if admit refuses at index 5000 of
        // 5003 ids, it is given 3.
        record_failure(step, "Error fetching Coralogix dashboards: " +
                                 extractors::walk_cut_text(walk.bound(), "dashboards", ids.size() - index));
        break;
      }
      try {
        const auto details = processor_.fetch_dashboard_details(*id);
        // A dashboard whose details are missing, null or empty is skipped without any recorded
        // failure.
        if (!details || details->is_null() || details->empty()) continue;
        // Without a string "title", the dashboard is named from its id, e.g. "Dashboard abc".
        const std::string title = details->is_object() && (*details).contains("title") &&
                                          (*details)["title"].is_string()
                                      ? (*details)["title"].get<std::string>()
                                      : "Dashboard " + *id;
        Json widgets = Json::array();
        for (const auto& widget : widgets_of(*details)) {
          const auto widget_id = widget_id_of(widget);
          if (!widget_id) continue;
          // value() hands back a "type" or "title" that is present but null, hence the null checks
          // below that put back "unknown" and "Widget <id>".
          const Json type = widget.value("type", Json("unknown"));
          const Json widget_title = widget.value("title", Json("Widget " + *widget_id));
          widgets.push_back({{"widget_id", *widget_id},
                             {"dashboard_id", *id},
                             {"dashboard_title", title},
                             {"widget_type", type.is_null() ? Json("unknown") : type},
                             {"widget_title", widget_title.is_null() ? Json("Widget " + *widget_id) : widget_title},
                             {"widget_config", widget.value("config", Json::object())},
                             {"widget_query", widget_query(widget)},
                             {"widget_json", widget}});
        }
        // A repeated id overwrites the earlier entry, so the last occurrence in the listing is the
        // one kept.
        dashboards[*id] = {{"dashboard_id", *id},
                           {"dashboard_title", title},
                           {"dashboard_json", *details},
                           {"widgets", std::move(widgets)}};
      } catch (const std::exception& error) {
        // One dashboard's failure is recorded and the walk goes on to the next id.
        record_failure(step, "Error extracting Coralogix dashboard " + *id + ": " + error.what());
      }
    }
    // Metadata is written only when at least one dashboard was collected; the map is returned
    // either way.
    if (!dashboards.empty()) create_or_update_model_metadata(core::protos::CORALOGIX_DASHBOARD, dashboards);
    return dashboards;
  });
}

CollectedModels CoralogixSourceMetadataExtractor::extract_index_mappings(const std::string& index_pattern) {
  return log_function_call("extract_index_mappings", Json::array({index_pattern}), Json::object(), [&] {
    CollectedModels mappings = CollectedModels::object();
    const std::string step = "extract_index_mappings";
    std::optional<Json> answer;
    try {
      answer = processor_.fetch_index_mappings(index_pattern);
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error fetching Coralogix index mappings: ") + error.what());
      return mappings;
    }
    // A missing, non-object or empty answer ends the step quietly, with no failure recorded.
    if (!answer || !answer->is_object() || answer->empty()) return mappings;
    // The logged copy of the answer is cut by cut_for_log to 2000.
    log_info("Received index mappings: " + cut_for_log(to_json_text(*answer), 2000));
    // Each top-level key is taken as an index name, and values that are not objects are skipped.
    // mapping_type is always recorded as "elasticsearch", whatever the answer says.
    for (const auto& [index, mapping] : answer->items()) {
      if (!mapping.is_object()) continue;
      mappings[index] = {{"index_name", index},
                         {"index_pattern", index_pattern},
                         {"mapping_data", mapping},
                         {"mapping_type", "elasticsearch"},
                         {"description", "Index mapping for " + index}};
    }
    log_info("Extracted " + std::to_string(mappings.size()) + " index mappings");
    if (!mappings.empty()) create_or_update_model_metadata(core::protos::CORALOGIX_INDEX_MAPPING, mappings);
    return mappings;
  });
}

}  // namespace morvane::toolkit
