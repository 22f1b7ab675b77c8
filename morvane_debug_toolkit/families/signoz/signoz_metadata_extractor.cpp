/*
 * Collects SigNoz metadata through one SignozApiProcessor built from the connector's URL and key:
 * the service listing, each listed dashboard's details and the log attribute keys found by a
 * ClickHouse query over the last kAttributeDays days. Each extract_* method runs inside
 * log_function_call, fills a uid-to-metadata object, records failures under its own step name
 * instead of letting them escape, and stores the object with create_or_update_model_metadata only
 * when it is not empty. The three methods share no state but the processor and can run in any
 * order.
 */
#include "families/signoz/signoz_metadata_extractor.h"

#include <exception>
#include <optional>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/asset_listing.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

//! The non-empty text member `key` of `object`.
std::optional<std::string> filled_text(const Json& object, const char* key) {
  // A non-object falls through to end(), so strings, arrays and null all give nothing, as does a
  // member that is not a string or is the empty string.
  const auto found = object.is_object() ? object.find(key) : object.end();
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
  return found->get<std::string>();
}

//! The rows of a query answer: every row of every `table` in the `result`
//! list of its `data`, and the rows of the v5 form (data.data.results[].rows).
Json answer_rows(const Json& answer) {
  // Rows are gathered from both answer forms, so one answer of either shape (or both) yields all
  // its rows in order: the table form first, then the v5 results.
  Json rows = Json::array();
  const Json data = answer.is_object() ? answer.value("data", Json::object()) : Json::object();
  for (const auto& result : listed(data, "result")) {
    const Json table = result.is_object() ? result.value("table", Json::object()) : Json::object();
    for (const auto& row : listed(table, "rows")) rows.push_back(row);
  }
  const Json inner = data.is_object() ? data.value("data", Json::object()) : Json::object();
  for (const auto& result : listed(inner, "results")) {
    for (const auto& row : listed(result, "rows")) rows.push_back(row);
  }
  return rows;
}

}  // namespace

SignozSourceMetadataExtractor::SignozSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                             std::string signoz_api_url, std::string signoz_api_token)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::SIGNOZ),
      processor_(std::move(signoz_api_url), std::move(signoz_api_token)) {}

CollectedModels SignozSourceMetadataExtractor::extract_services() {
  // Every failure below is caught and recorded, so the method always returns a mapping, possibly
  // empty.
  return log_function_call("extract_services", Json::array(), Json::object(), [&] {
    const std::string step = "extract_services";
    CollectedModels services = CollectedModels::object();
    try {
      AnswerItems listing = processor_.fetch_services(std::nullopt, std::nullopt, std::nullopt);
      const Json& answer = listing.rest();
      // An error answer reaches here as a whole object without a list, with status "error"; its
      // message may be any JSON, so a non-string is dumped.
      if (answer.is_object() && answer.value("status", Json()) == "error") {
        const Json message = answer.value("message", Json(""));
        record_failure(step, "Error response when fetching signoz services: " +
                                 (message.is_string() ? message.get<std::string>() : message.dump()));
        return services;
      }
      // Services with no non-empty serviceName are dropped; two services with the same name leave
      // the later one in the mapping.
      listing.for_each([&](Json& service) {
        const auto name = filled_text(service, "serviceName");
        if (name) services[*name] = service;
      });
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting signoz services: ") + error.what());
    }
    if (!services.empty()) create_or_update_model_metadata(core::protos::SIGNOZ_SERVICE, services);
    return services;
  });
}

CollectedModels SignozSourceMetadataExtractor::extract_dashboards() {
  return log_function_call("extract_dashboards", Json::array(), Json::object(), [&] {
    const std::string step = "extract_dashboards";
    CollectedModels dashboards = CollectedModels::object();
    try {
      AnswerItems listing = processor_.fetch_dashboards();
      std::vector<std::string> ids;
      // The listing id is `uuid` when present, else `id`; an entry with neither is skipped and
      // never fetched.
      const auto take = [&](const Json& entry) {
        auto id = id_text(entry, "uuid");
        if (!id) id = id_text(entry, "id");
        if (id) ids.push_back(std::move(*id));
      };
      // A listing read in place gives its entries one at a time; one read whole is searched for a
      // `data` list instead.
      if (listing.has_list()) {
        listing.for_each([&](Json& entry) { take(entry); });
      } else {
        for (const auto& entry : listed(listing.rest(), "data")) take(entry);
      }
      for (const auto& dashboard_id : ids) {
        const std::optional<std::string> id = dashboard_id;
        // One dashboard that cannot be read leaves the others.
        std::optional<Json> details;
        // Only ToolkitError is caught per dashboard; any other exception ends the loop and is
        // recorded by the outer handler, keeping the dashboards read so far.
        try {
          details = processor_.fetch_dashboard_details(*id);
        } catch (const ToolkitError& error) {
          record_failure(step, "Error fetching signoz dashboard details for dashboard_id: " + *id + " - " + error.what());
          continue;
        }
        // fetch_dashboard_details gives nothing for a 404, so a dashboard that vanished after
        // being listed is recorded here.
        if (!details) {
          record_failure(step, "Error fetching signoz dashboard details for dashboard_id: " + *id +
                                   " - no usable answer (see the log above)");
          continue;
        }
        if (details->empty()) continue;
        // The stored key is the id inside the details, not the listing id used to fetch them.
        dashboards[required_id(*details, "id", "A signoz dashboard")] = *details;
      }
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting signoz dashboards: ") + error.what());
    }
    if (!dashboards.empty()) create_or_update_model_metadata(core::protos::SIGNOZ_DASHBOARD, dashboards);
    return dashboards;
  });
}

std::string SignozSourceMetadataExtractor::log_attributes_query(int64_t start, int64_t end) {
  // Only numbers go into the text. Log timestamps are in nanoseconds.
  const std::string window = "timestamp >= " + std::to_string(start) + "000000000 AND timestamp < " +
                             std::to_string(end) + "000000000";
  // Each branch lists one map's keys tagged with a fixed type and source; GROUP BY then keeps each
  // (key, type, source) once across all rows and branches.
  const auto keys = [&](const char* map, const char* type, const char* source) {
    return std::string("SELECT arrayJoin(mapKeys(") + map + ")) AS attr_key, '" + type + "' AS attr_type, '" + source +
           "' AS source FROM signoz_logs.distributed_logs_v2 WHERE " + window;
  };
  return "SELECT attr_key, attr_type, source FROM (" + keys("attributes_string", "string", "attribute") +
         " UNION ALL " + keys("attributes_number", "number", "attribute") + " UNION ALL " +
         keys("attributes_bool", "bool", "attribute") + " UNION ALL " + keys("resources_string", "string", "resource") +
         ") GROUP BY attr_key, attr_type, source ORDER BY source, attr_key";
}

CollectedModels SignozSourceMetadataExtractor::extract_log_attributes() {
  return log_function_call("extract_log_attributes", Json::array(), Json::object(), [&] {
    const std::string step = "extract_log_attributes";
    CollectedModels found = CollectedModels::object();
    try {
      const int64_t end = signoz_now();
      // 30 days is 30 × 24 × 3600 = 2,592,000 seconds back from now; the query window and the v5
      // request both use this span, the request in milliseconds (× 1000).
      const int64_t start = end - kAttributeDays * 24 * 3600;
      // The rows of the first result are read one at a time; rows the
      // answer holds elsewhere after them.
      AnswerItems listing = processor_.query_clickhouse_rows(log_attributes_query(start, end), start * 1000,
                                                             end * 1000, "logs");
      const Json& answer = listing.rest();
      log_info("SIGNOZ LOG ATTRIBUTES " + cut_for_log(to_json_text(answer)));
      // Nothing at all (no rest and no list), or an object carrying `error`, is a failed query;
      // the error text, or the whole answer when it has none, is cut to 1024 characters.
      if ((answer.empty() && !listing.has_list()) || (answer.is_object() && answer.contains("error"))) {
        const Json error = answer.is_object() ? answer.value("error", Json()) : Json();
        record_failure(step, "Failed to execute log attributes query: " +
                                 cut_for_log(error.is_string() ? error.get<std::string>() : to_json_text(answer),
                                             1024));
        return found;
      }
      OrderedJson attributes = OrderedJson::array();
      // A row counts only when its `data` holds all three of attr_key, attr_type and source as
      // non-empty text; incomplete rows are skipped silently.
      const auto add = [&attributes](const Json& row) {
        const Json data = row.is_object() ? row.value("data", Json::object()) : Json::object();
        const auto key = filled_text(data, "attr_key");
        const auto type = filled_text(data, "attr_type");
        const auto source = filled_text(data, "source");
        if (!key || !type || !source) return;
        attributes.push_back({{"attribute_key", *key},
                              {"attribute_type", *type},
                              {"source", *source},
                              {"description", "Log " + *source + " attribute of type " + *type}});
      };
      listing.for_each(add);
      for (const auto& row : answer_rows(answer)) add(row);
      // With no complete row nothing is stored and the empty mapping is returned.
      if (attributes.empty()) return found;
      found[kAttributesUid] = {
          {"attributes", attributes},
          {"total_count", attributes.size()},
          {"extraction_timestamp", end * 1000},
          {"time_range_days", kAttributeDays},
          {"description", "All log attributes discovered from SigNoz logs over the past 30 days"}};
      create_or_update_model_metadata(core::protos::SIGNOZ_LOG_ATTRIBUTES, found);
      log_info("Extracted " + std::to_string(attributes.size()) + " log attributes from SigNoz");
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting signoz log attributes: ") + error.what());
    }
    return found;
  });
}

}  // namespace morvane::toolkit
