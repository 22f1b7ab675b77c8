/*
 * Collects Grafana metadata for one connector through a GrafanaApiProcessor: dashboards with their
 * details, data sources in three filtered variants, and alert rules. Each extractor runs inside
 * log_function_call and records failures under its step instead of throwing. Each saves what it
 * found as model metadata only when it found something. Dashboard listing walks the search pages
 * under a WalkBound. The data-source extractors share one template that differs only in which
 * sources they keep and how each is extended.
 */
#include "families/grafana/grafana_metadata_extractor.h"

#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/framework/asset_listing.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

//! What a listing that answered nothing is recorded as: the processor has
//! already logged the status or transport failure.
constexpr std::string_view kNoAnswer = "Grafana gave no usable answer (see the log above)";

// Gives the type field of an object, or empty text for a non-object, a missing key or a non-string
// value, so every comparison against a real type fails for those.
std::string type_of(const Json& source) {
  const auto type = source.is_object() ? source.find("type") : source.end();
  return type != source.end() && type->is_string() ? type->get<std::string>() : std::string();
}

}  // namespace

GrafanaSourceMetadataExtractor::GrafanaSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                               std::string grafana_host, std::string grafana_api_key,
                                                               std::string ssl_verify)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::GRAFANA),
      processor_(std::move(grafana_host), std::move(grafana_api_key), std::move(ssl_verify)) {}

CollectedModels GrafanaSourceMetadataExtractor::extract_dashboards(bool save_to_db) {
  return log_function_call("extract_dashboards", Json::array(), Json{{"save_to_db", save_to_db}}, [&] {
    const std::string step = "extract_dashboards";
    CollectedModels dashboards = CollectedModels::object();
    extractors::WalkBound walk("dashboards", walk_bound_);
    try {
      Json previous_first;
      // Pages start at 1 and stop on a short page, on a repeated first hit, or when anything in
      // the loop throws, which the outer catch records.
      for (int page = 1;; ++page) {
        const Json hits = walk.read_page([&] { return processor_.fetch_dashboard_page(page); });
        // A server that ignores `page` answers the first page again.
        if (page > 1 && !hits.empty() && hits.front() == previous_first) break;
        if (!hits.empty()) previous_first = hits.front();
        // A page with fewer than kDashboardPageSize hits is the last; e.g. 1000 hits asks for
        // another page, 999 stops.
        const bool last = hits.size() < static_cast<size_t>(GrafanaApiProcessor::kDashboardPageSize);
        for (size_t at = 0; at < hits.size(); ++at) {
          const Json& hit = hits[at];
          // Only dash-db hits with a uid are kept; other hits are skipped before the bound is
          // asked.
          if (type_of(hit) != "dash-db") continue;
          const auto uid = id_text(hit, "uid");
          if (!uid) continue;
          // When the bound refuses a hit, the walk is cut, first with no count if more pages would
          // follow, then with the dash-db hits left on this page, this one included; e.g. at index
          // 3 of a 10-hit all-dash-db page, unread is 7.
          if (!walk.admit()) {
            if (!last) walk.cut();
            size_t unread = 0;
            for (size_t rest = at; rest < hits.size(); ++rest) unread += type_of(hits[rest]) == "dash-db" ? 1 : 0;
            walk.cut(unread);
          }
          // A failing dashboard is recorded and skipped, and the rest of the page still goes on.
          try {
            const auto details = processor_.fetch_dashboard_details(*uid);
            // Absent details (a 404) or empty details leave no entry.
            if (details && !details->empty()) dashboards[*uid] = *details;
          } catch (const std::exception& error) {
            record_failure(step, std::string("Error fetching grafana dashboard details: ") + error.what());
          }
        }
        if (last) break;
      }
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error fetching grafana dashboards: ") + error.what());
    }
    if (!dashboards.empty()) create_or_update_model_metadata(core::protos::GRAFANA_DASHBOARD, dashboards);
    return dashboards;
  });
}

// keep filters the sources, and extend builds the stored value from a source and its uid; a failed
// or absent listing records the failure under step and returns an empty set without saving.
template <class Keep, class Extend>
CollectedModels GrafanaSourceMetadataExtractor::data_sources(std::string_view step, SourceModelType model_type,
                                                             std::string_view failure_text, Keep&& keep,
                                                             Extend&& extend) {
  return log_function_call(step, Json::array(), Json::object(), [&] {
    CollectedModels found = CollectedModels::object();
    std::optional<Json> sources;
    try {
      sources = processor_.fetch_data_sources();
      // An absent answer is turned into a failure so that it is recorded like a thrown one.
      if (!sources) throw ToolkitError(std::string(kNoAnswer));
    } catch (const std::exception& error) {
      record_failure(std::string(step), std::string(failure_text) + error.what());
      return found;
    }
    for (const auto& source : listed(*sources, "")) {
      if (!keep(source)) continue;
      // Sources are keyed by uid; a later source with the same uid replaces an earlier one.
      const std::string uid = required_id(source, "uid", "A grafana data source");
      found[uid] = extend(source, uid);
    }
    if (!found.empty()) create_or_update_model_metadata(model_type, found);
    return found;
  });
}

CollectedModels GrafanaSourceMetadataExtractor::extract_data_source() {
  return data_sources(
      "extract_data_source", core::protos::GRAFANA_DATASOURCE, "Error fetching grafana data sources: ",
      [](const Json&) { return true; }, [](const Json& source, const std::string&) { return source; });
}

// Both prometheus and influxdb sources are stored as Prometheus data sources.
CollectedModels GrafanaSourceMetadataExtractor::extract_prometheus_data_source() {
  return data_sources(
      "extract_prometheus_data_source", core::protos::GRAFANA_PROMETHEUS_DATASOURCE,
      "Error fetching grafana prometheus data sources: ",
      [](const Json& source) { return type_of(source) == "prometheus" || type_of(source) == "influxdb"; },
      [](const Json& source, const std::string&) { return source; });
}

// Each Loki source gains available_labels; a failing label fetch is recorded and leaves an empty
// list, so the source is still saved.
CollectedModels GrafanaSourceMetadataExtractor::extract_loki_data_source() {
  return data_sources(
      "extract_loki_data_source", core::protos::GRAFANA_LOKI_DATASOURCE, "Error fetching grafana loki data sources: ",
      [](const Json& source) { return type_of(source) == "loki"; },
      [this](const Json& source, const std::string& uid) {
        Json extended = source;
        Json labels = Json::array();
        try {
          if (auto fetched = processor_.fetch_loki_labels(uid)) labels = *fetched;
        } catch (const std::exception& error) {
          record_failure("extract_loki_data_source",
                         "Error fetching loki labels for datasource " + uid + ": " + error.what());
        }
        extended["available_labels"] = labels;
        return extended;
      });
}

// Unlike the data-source steps, an absent listing returns quietly, with no failure recorded.
CollectedModels GrafanaSourceMetadataExtractor::extract_alert_rules() {
  return log_function_call("extract_alert_rules", Json::array(), Json::object(), [&] {
    CollectedModels rules = CollectedModels::object();
    std::optional<Json> listing;
    try {
      listing = processor_.fetch_alert_rules();
    } catch (const std::exception& error) {
      record_failure("extract_alert_rules", std::string("Error fetching Grafana alert rules: ") + error.what());
      return rules;
    }
    if (!listing) return rules;
    for (const auto& rule : listed(*listing, "")) {
      // The provisioning API gives the uid at the top, the Ruler API inside
      // `grafana_alert`.
      auto uid_at = id_text(rule, "uid");
      // The top-level uid is tried first, then the one under grafana_alert; required_id is used on
      // the top level only when both miss.
      if (!uid_at && rule.is_object() && rule.contains("grafana_alert")) uid_at = id_text(rule["grafana_alert"], "uid");
      const std::string uid = uid_at ? *uid_at : required_id(rule, "uid", "A grafana alert rule");
      // Each rule is stored under its uid with the whole rule JSON beside it; with duplicate uids,
      // the last one is kept.
      rules[uid] = {{"alert_rule_id", uid}, {"alert_rule_json", rule}};
    }
    if (!rules.empty()) create_or_update_model_metadata(core::protos::GRAFANA_ALERT_RULE, rules);
    return rules;
  });
}

}  // namespace morvane::toolkit
