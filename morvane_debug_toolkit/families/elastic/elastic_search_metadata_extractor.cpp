/*
 * Collects an Elasticsearch cluster's indices, APM services with their dependencies, index
 * patterns with their mappings, and Kibana dashboards through one ElasticSearchApiProcessor, and
 * stores each collection as model metadata only when it is not empty. Each extract_ method runs
 * inside log_function_call, turns failures into record_failure entries instead of throwing, and
 * keeps whatever it gathered before the failure. A service's dependencies come from a chain of
 * searches: its URL paths, then a few trace ids per path, then the downstream calls of each trace.
 * The index and saved-object walks are bounded by walk_bound_, and a cut is recorded alongside
 * what was stored.
 */
#include "families/elastic/elastic_search_metadata_extractor.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/framework/asset_listing.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// A path whose normalised form contains any of these is still listed as a resource, but its traces
// are never fetched.
constexpr std::string_view kSkippedPaths[] = {
    "/api/sales-panel/sales/transaction/callback/update/",
    "/api/sales-panel/sales/transaction/update/",
    "/api/referral/public/get-payout-status/",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives an empty string for a non-object entry, a missing key or a null value, and strings as they
// are; any other value becomes its JSON text, so the number 5 gives "5".
std::string text_member(const Json& entry, const char* key) {
  const auto found = entry.is_object() ? entry.find(key) : entry.end();
  if (found == entry.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// The set iterates in ascending order, so the list comes out sorted and without duplicates.
Json sorted_list(const std::set<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

}  // namespace

// Each maximal run of digits becomes one "<param>", so "/api/user/123/orders/45" gives
// "/api/user/<param>/orders/<param>". Digits inside a word are replaced too: "v2" gives
// "v<param>".
std::string normalise_url_path(std::string_view path) {
  std::string normalised;
  for (size_t at = 0; at < path.size();) {
    if (!is_digit(path[at])) {
      normalised += path[at++];
      continue;
    }
    while (at < path.size() && is_digit(path[at])) ++at;
    normalised += "<param>";
  }
  return normalised;
}

// Text no longer than kMaxMappingBytes is returned unchanged. Longer text is cut to at most
// kKeptMappingBytes and then marked as truncated.
std::string bounded_mapping_text(std::string text) {
  if (text.size() <= kMaxMappingBytes) return text;
  size_t end = kKeptMappingBytes;
  // Back to the start of a sequence: never keep half of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "... [TRUNCATED]";
}

// The user name and password are left empty, so the connection relies on the key fields for
// authentication.
ElasticSearchSourceMetadataExtractor::ElasticSearchSourceMetadataExtractor(
    std::string request_id, std::string connector_name, std::string protocol, std::string host, std::string port,
    std::string api_key_id, std::string api_key, bool verify_certs, std::string kibana_host)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::ELASTIC_SEARCH),
      processor_([&] {
        ElasticSearchConnection connection;
        connection.protocol = std::move(protocol);
        connection.host = std::move(host);
        connection.port = std::move(port);
        connection.api_key_id = std::move(api_key_id);
        connection.api_key = std::move(api_key);
        connection.verify_certs = verify_certs;
        connection.kibana_host = std::move(kibana_host);
        return connection;
      }()) {}

// If the listing itself fails, the failure is recorded and an empty object is returned without
// storing anything.
CollectedModels ElasticSearchSourceMetadataExtractor::extract_index() {
  return log_function_call("extract_index", Json::array(), Json::object(), [&] {
    CollectedModels indices = CollectedModels::object();
    Json rows;
    try {
      rows = processor_.get_cat_indices();
    } catch (const std::exception& error) {
      record_failure("extract_index", std::string("Error fetching elastic search indexes: ") + error.what());
      return indices;
    }
    // The cluster answers every index in one list: the walk's bound holds
    // over it, and a cut names how many were left.
    extractors::WalkBound walk("indices", walk_bound_);
    const Json all = listed(rows, "");
    // Rows without an index name are dropped before the walk, so the count in a cut covers only
    // named rows.
    std::vector<const Json*> named;
    for (const auto& row : all) {
      if (id_text(row, "index")) named.push_back(&row);
    }
    for (size_t index = 0; index < named.size(); ++index) {
      const Json& row = *named[index];
      const auto name = id_text(row, "index");
      // named.size() - index counts the refused row and every row after it: with 5 named rows
      // refused at index 3, the cut names 2 left.
      if (!walk.admit()) {
        record_failure("extract_index", "Error fetching elastic search indexes: " +
                                            extractors::walk_cut_text(walk.bound(), "indices", named.size() - index));
        break;
      }
      // The listing's column names, such as "docs.count", are literal keys of the row and not
      // nested paths.
      indices[*name] = {{"health", text_member(row, "health")},
                        {"status", text_member(row, "status")},
                        {"uuid", text_member(row, "uuid")},
                        {"pri", text_member(row, "pri")},
                        {"rep", text_member(row, "rep")},
                        {"docs_count", text_member(row, "docs.count")},
                        {"docs_deleted", text_member(row, "docs.deleted")},
                        {"store_size", text_member(row, "store.size")},
                        {"pri_store_size", text_member(row, "pri.store.size")}};
    }
    if (!indices.empty()) create_or_update_model_metadata(core::protos::ELASTIC_SEARCH_INDEX, indices);
    return indices;
  });
}

// Any failure along the chain is recorded and both lists come back empty, which discards whatever
// was found before it.
Json ElasticSearchSourceMetadataExtractor::dependencies_of(const std::string& service) {
  const std::string pattern(kDefaultIndexPattern);
  try {
    std::set<std::string> resources, downstream, examined;
    for (const auto& path_value : listed(processor_.get_unique_url_paths_for_service(service, pattern), "")) {
      if (!path_value.is_string()) continue;
      const std::string path = path_value.get<std::string>();
      const std::string normalised = normalise_url_path(path);
      resources.insert(normalised);
      // Only the first raw path of each normalised form is traced: "/orders/1" and "/orders/2"
      // both give "/orders/<param>", so only the traces of "/orders/1" are searched.
      if (!examined.insert(normalised).second) continue;
      bool skipped = false;
      for (const auto skip : kSkippedPaths) skipped = skipped || normalised.find(skip) != std::string::npos;
      if (skipped) continue;
      // At most kTracesPerPath trace ids are fetched per path, which bounds the number of
      // downstream searches per path.
      const Json traces = processor_.get_trace_ids_for_service_and_path(service, path, kTracesPerPath, pattern);
      for (const auto& trace : listed(traces, "")) {
        if (!trace.is_string()) continue;
        for (const auto& call : listed(processor_.get_downstream_calls_for_trace(trace.get<std::string>(), pattern),
                                       "")) {
          // A call is named by its resource, or by its name when the resource is empty; a call
          // with neither is dropped.
          std::string name = text_member(call, "resource");
          if (name.empty()) name = text_member(call, "name");
          if (!name.empty()) downstream.insert(name);
        }
      }
    }
    return {{"downstream", sorted_list(downstream)}, {"resources", sorted_list(resources)}};
  } catch (const std::exception& error) {
    record_failure("extract_services", "Error extracting dependencies for service " + service + ": " + error.what());
    return {{"downstream", Json::array()}, {"resources", Json::array()}};
  }
}

// A service without a name makes required_id throw, which ends the loop; the services gathered
// before it are still stored.
CollectedModels ElasticSearchSourceMetadataExtractor::extract_services() {
  return log_function_call("extract_services", Json::array(), Json::object(), [&] {
    CollectedModels services = CollectedModels::object();
    try {
      for (const auto& service : listed(processor_.list_all_services(std::string(kDefaultIndexPattern)), "")) {
        const std::string name = required_id(service, "name", "An APM service");
        // A missing count becomes 0, and a null count is also turned into 0 below.
        const Json count = service.value("count", Json(0));
        const Json dependencies = dependencies_of(name);
        services[name] = {{"name", name},
                          {"count", count.is_null() ? Json(0) : count},
                          {"downstream", dependencies["downstream"]},
                          {"resources", dependencies["resources"]}};
      }
    } catch (const std::exception& error) {
      record_failure("extract_services", std::string("Error extracting ElasticSearch services: ") + error.what());
    }
    if (!services.empty()) create_or_update_model_metadata(core::protos::ELASTIC_SEARCH_SERVICES, services);
    return services;
  });
}

// Returns "{}" for an empty title, for an empty mapping, or after a failure, which is recorded
// under extract_index_patterns rather than thrown.
std::string ElasticSearchSourceMetadataExtractor::mapping_text(const std::string& title) {
  if (title.empty()) return "{}";
  try {
    const Json mapping = processor_.get_index_pattern_mapping(title);
    if (mapping.empty()) return "{}";
    std::string text = to_json_text(mapping);
    const size_t length = text.size();
    if (length > kMaxMappingBytes) {
      log_warning("Mapping for '" + title + "' is too large (" + std::to_string(length) + " bytes), truncating");
      text = bounded_mapping_text(std::move(text));
    }
    // The logged byte count is the length before truncation, and the index count is the number of
    // indices in the mapping.
    log_info("Fetched mapping for index pattern '" + title + "': " + std::to_string(mapping.size()) + " indices, " +
             std::to_string(length) + " bytes");
    return text;
  } catch (const std::exception& error) {
    record_failure("extract_index_patterns",
                   "Failed to fetch mapping for index pattern '" + title + "': " + error.what());
    return "{}";
  }
}

CollectedModels ElasticSearchSourceMetadataExtractor::extract_index_patterns() {
  return log_function_call("extract_index_patterns", Json::array(), Json::object(), [&] {
    CollectedModels patterns = CollectedModels::object();
    try {
      std::string cut;
      // A non-empty cut means the walk stopped early, either on a failing later page or on
      // walk_bound_; the patterns listed before that point are still returned.
      const Json listing = processor_.list_all_index_patterns(&cut, walk_bound_);
      // What was listed before a cut is still stored; the cut is recorded.
      if (!cut.empty()) record_failure("extract_index_patterns", "Error extracting ElasticSearch index patterns: " + cut);
      for (const auto& pattern : listed(listing, "")) {
        // An entry without an id throws and ends the loop; the patterns gathered earlier are still
        // stored.
        const std::string id = required_id(pattern, "id", "An index pattern");
        // Each pattern costs one mapping request, made by mapping_text.
        const std::string title = text_member(pattern, "title");
        patterns[id] = {{"id", id},
                        {"title", title},
                        {"time_field_name", pattern.value("time_field_name", Json())},
                        {"name", pattern.value("name", Json())},
                        {"mappings", mapping_text(title)}};
      }
    } catch (const std::exception& error) {
      record_failure("extract_index_patterns",
                     std::string("Error extracting ElasticSearch index patterns: ") + error.what());
    }
    if (!patterns.empty()) create_or_update_model_metadata(core::protos::ELASTIC_SEARCH_INDEX_PATTERNS, patterns);
    return patterns;
  });
}

// Each listed dashboard is fetched again by its title to read its widgets. A dashboard whose
// lookup comes back empty is skipped.
CollectedModels ElasticSearchSourceMetadataExtractor::extract_dashboards() {
  return log_function_call("extract_dashboards", Json::array(), Json::object(), [&] {
    CollectedModels dashboards = CollectedModels::object();
    try {
      std::string cut;
      const Json listings = processor_.list_all_dashboards(&cut, walk_bound_);
      if (!cut.empty()) record_failure("extract_dashboards", "Error extracting ElasticSearch dashboards: " + cut);
      for (const auto& listing : listed(listings, "")) {
        const std::string id = required_id(listing, "id", "A dashboard");
        const std::string title = required_id(listing, "title", "A dashboard");
        // A listing without a description throws and ends the walk; the dashboards gathered before
        // it are kept.
        if (!listing.contains("description")) throw ToolkitError("A dashboard without `description`");
        const Json dashboard = processor_.get_dashboard_by_name(title);
        if (dashboard.empty()) continue;
        dashboards[id] = {{"id", id},
                          {"title", title},
                          {"description", listing["description"]},
                          {"widgets", listed(dashboard, "widgets")}};
      }
    } catch (const std::exception& error) {
      record_failure("extract_dashboards", std::string("Error extracting ElasticSearch dashboards: ") + error.what());
    }
    if (!dashboards.empty()) create_or_update_model_metadata(core::protos::ELASTIC_SEARCH_DASHBOARDS, dashboards);
    return dashboards;
  });
}

}  // namespace morvane::toolkit
