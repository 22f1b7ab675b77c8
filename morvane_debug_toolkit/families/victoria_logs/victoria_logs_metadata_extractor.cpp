/*
 * Turns extractor settings into processor arguments and collects the distinct log field names that
 * VictoriaLogs reports for a time window. The constructor normalizes the settings before building
 * the one processor it keeps. extract_log_fields runs a field_names query through that processor
 * inside a logged call and gathers names from the answer's items. It stores them as one
 * VICTORIA_LOGS_FIELD model only when at least one name was found.
 */
#include "families/victoria_logs/victoria_logs_metadata_extractor.h"

#include <charconv>
#include <set>
#include <utility>

#include "common/text.h"
#include "core/utils/logging_utils.h"

namespace morvane::toolkit {

Json victoria_logs_extractor_settings(const Json& settings) {
  const Json given = settings.is_object() ? settings : Json::object();
  Json arguments = Json::object();
  arguments["VICTORIA_LOGS_PROTOCOL"] = given.value("VICTORIA_LOGS_PROTOCOL", Json("http"));
  arguments["VICTORIA_LOGS_HOST"] = given.value("VICTORIA_LOGS_HOST", Json());
  int64_t port = VictoriaLogsApiProcessor::kDefaultPort;
  // Port text that does not parse whole keeps 9428 instead of throwing, so "abc" gives 9428.
  const Json given_port = given.value("VICTORIA_LOGS_PORT", Json());
  if (given_port.is_number_integer()) {
    port = given_port.get<int64_t>();
  } else if (given_port.is_string()) {
    const std::string text(trim(given_port.get<std::string>()));
    int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size()) port = parsed;
  }
  arguments["VICTORIA_LOGS_PORT"] = port;
  // SSL_VERIFY is reduced to a bool here, so the processor receives a boolean.
  arguments["SSL_VERIFY"] = victoria_logs_flag(given.value("SSL_VERIFY", Json()), true);
  arguments["VICTORIA_LOGS_HEADERS"] = given.value("VICTORIA_LOGS_HEADERS", Json());
  return arguments;
}

VictoriaLogsSourceMetadataExtractor::VictoriaLogsSourceMetadataExtractor(std::string request_id,
                                                                         std::string connector_name,
                                                                         const Json& settings)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::VICTORIA_LOGS),
      processor_(victoria_logs_extractor_settings(settings)) {}

CollectedModels VictoriaLogsSourceMetadataExtractor::extract_log_fields(const std::string& time_filter) {
  return log_function_call("extract_log_fields", Json::array({time_filter}), Json::object(), [&] {
    const Json answer = processor_.fetch_field_names(time_filter);
    Json items = Json::array();
    // Accepts either a data or a result array; anything else yields no items, and so an empty
    // field list.
    if (answer.is_object()) {
      if (answer.contains("data") && answer["data"].is_array()) {
        items = answer["data"];
      } else if (answer.contains("result") && answer["result"].is_array()) {
        items = answer["result"];
      }
    }
    std::set<std::string> names;
    for (const auto& item : items) {
      if (item.is_object()) {
        // Takes the first non-null of field, name and value, in that order, so an item with both
        // field and value adds only field.
        for (const char* key : {"field", "name", "value"}) {
          if (item.contains(key) && !item[key].is_null()) {
            names.insert(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
            break;
          }
        }
      } else {
        names.insert(item.is_string() ? item.get<std::string>() : item.dump());
      }
    }
    // The std::set makes the names unique and sorted before they are copied into the payload.
    CollectedModels payload = {{"fields", Json(std::vector<std::string>(names.begin(), names.end()))}};
    if (!names.empty()) {
      CollectedModels stored = CollectedModels::object();
      stored["victoria_logs_field_names"] = payload;
      create_or_update_model_metadata(core::protos::VICTORIA_LOGS_FIELD, stored);
    }
    return payload;
  });
}

}  // namespace morvane::toolkit
