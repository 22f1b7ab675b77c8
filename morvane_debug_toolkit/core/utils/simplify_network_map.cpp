/*
 * Turns a list of ClientIntents objects into a service graph keyed by "namespace/name".
 * build_service_map_from_client_intents collects each source's target keys. simplify_network_map
 * then inverts those edges into downstream sets and writes both directions for each service, with
 * totals and the namespaces seen. Lookups go through text_member and object_member, which return
 * an empty string or empty object for anything absent or of the wrong type, so malformed entries
 * are skipped rather than thrown on. validate_network_map_data checks the output's shape and logs
 * the first mismatch.
 */
#include "core/utils/simplify_network_map.h"

#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {
namespace {

std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

const Json& object_member(const Json& object, const char* name) {
  // One static empty object serves every miss, so lookups can be chained, as in
  // object_member(object_member(item, "spec"), "workload"), without checks.
  static const Json kEmpty = Json::object();
  if (!object.is_object()) return kEmpty;
  const auto found = object.find(name);
  return found != object.end() && found->is_object() ? *found : kEmpty;
}

// Reverses extract_service_key: "shop/api" gives {"api", "shop"}. A key without a slash, such as a
// dotted service name, gives the whole key and an empty namespace.
std::pair<std::string, std::string> split_key(const std::string& key) {
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return {key, ""};
  return {key.substr(slash + 1), key.substr(0, slash)};
}

// std::set holds its keys in order without duplicates, so the list comes out sorted and unique.
Json sorted_list(const std::set<std::string>& keys) {
  Json list = Json::array();
  for (const auto& key : keys) list.push_back(key);
  return list;
}

}  // namespace

std::string extract_service_key(std::string_view workload, std::string_view namespace_name) {
  if (namespace_name.empty()) return std::string(workload);
  return std::string(namespace_name) + "/" + std::string(workload);
}

std::string extract_target_key(const Json& target, std::string_view source_namespace) {
  if (!target.is_object()) return "";
  // "kubernetes" wins when an entry has both. A name "api.shop" splits at its first dot into
  // "shop/api", while "api" alone takes the source's namespace, for example "shop/api".
  if (target.contains("kubernetes")) {
    const std::string name = text_member(object_member(target, "kubernetes"), "name");
    if (name.empty()) return "";
    const size_t dot = name.find('.');
    if (dot != std::string::npos) return name.substr(dot + 1) + "/" + name.substr(0, dot);
    return extract_service_key(name, source_namespace);
  }
  if (target.contains("service")) {
    const std::string name = text_member(object_member(target, "service"), "name");
    if (name.empty()) return "";
    // A dotted service name such as "api.example.com" is kept whole, with no namespace added.
    if (name.find('.') != std::string::npos) return name;
    return extract_service_key(name, source_namespace);
  }
  return "";
}

std::map<std::string, std::set<std::string>> build_service_map_from_client_intents(const Json& data) {
  // ToolkitError here is caught by simplify_network_map and turned into its error shape.
  if (!data.is_array()) throw ToolkitError("the network map must be a list of objects");
  std::map<std::string, std::set<std::string>> upstream;
  for (const auto& item : data) {
    if (text_member(item, "kind") != "ClientIntents") continue;
    const Json& spec = object_member(item, "spec");
    const std::string name = text_member(object_member(spec, "workload"), "name");
    // An intent without spec.workload.name names no source and is skipped entirely.
    if (name.empty()) continue;
    const std::string source_namespace = text_member(object_member(item, "metadata"), "namespace");
    const std::string source = extract_service_key(name, source_namespace);
    // The source gets its entry before its targets are read, so a ClientIntents without a targets
    // list still lists the workload, with no upstream.
    auto& targets = upstream[source];
    const auto found = spec.find("targets");
    if (found == spec.end() || !found->is_array()) continue;
    for (const auto& target : *found) {
      std::string key = extract_target_key(target, source_namespace);
      if (!key.empty()) targets.insert(std::move(key));
    }
  }
  return upstream;
}

Json simplify_network_map(const Json& raw_network_map) {
  // Null or an empty list gives {}, which fails validate_network_map_data because it has no
  // metadata. Any other non-list input reaches the error shape below.
  if (raw_network_map.is_null() || (raw_network_map.is_array() && raw_network_map.empty())) return Json::object();
  try {
    const auto upstream = build_service_map_from_client_intents(raw_network_map);
    // first holds the services a key calls (upstream); second holds the services that call it
    // (downstream). A target that never appears as a source still gets an entry with only
    // downstream links.
    std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> services;
    for (const auto& [source, targets] : upstream) {
      services[source].first = targets;
      for (const auto& target : targets) services[target].second.insert(source);
    }
    Json listed = Json::object();
    std::set<std::string> namespaces;
    size_t upstream_total = 0, downstream_total = 0;
    for (const auto& [key, links] : services) {
      const auto [name, namespace_name] = split_key(key);
      // A key without a slash adds the empty namespace "" to the list.
      namespaces.insert(namespace_name);
      upstream_total += links.first.size();
      // Each source-target pair is counted once on each side, so the two totals always come out
      // equal.
      downstream_total += links.second.size();
      listed[key] = {{"name", name},
                     {"namespace", namespace_name},
                     {"upstream", sorted_list(links.first)},
                     {"downstream", sorted_list(links.second)}};
    }
    return {{"metadata",
             {{"total_services", services.size()},
              {"total_upstream_connections", upstream_total},
              {"total_downstream_connections", downstream_total},
              {"namespaces", sorted_list(namespaces)},
              {"description", "Simplified service relationship map from ClientIntents"}}},
            {"services", listed}};
  } catch (const std::exception& error) {
    // Any exception, the ToolkitError above included, is logged and returned in the same shape
    // with zero counts and the error text.
    log_error(std::string("Error simplifying network map: ") + error.what());
    return {{"error", error.what()},
            {"metadata",
             {{"total_services", 0},
              {"total_upstream_connections", 0},
              {"total_downstream_connections", 0},
              {"namespaces", Json::array()},
              {"description", "Error processing ClientIntents data"}}},
            {"services", Json::object()}};
  }
}

bool validate_network_map_data(const Json& network_map) {
  const auto fault = [](const std::string& text) {
    log_warning(text);
    return false;
  };
  if (!network_map.is_object() || !network_map.contains("metadata")) {
    return fault("Missing required key in network map: metadata");
  }
  if (!network_map.contains("services")) return fault("Missing required key in network map: services");
  const Json& services = network_map["services"];
  if (!services.is_object()) return fault("Network map 'services' should be a dict");
  for (const auto& [service, entry] : services.items()) {
    for (const char* key : {"name", "namespace", "upstream", "downstream"}) {
      // An entry that is not an object fails on the first required key, "name".
      if (!entry.is_object() || !entry.contains(key)) {
        return fault("Missing required key '" + std::string(key) + "' in service '" + service + "'");
      }
    }
    for (const char* key : {"upstream", "downstream"}) {
      if (!entry[key].is_array()) return fault("Service '" + service + "' " + key + " should be a list");
    }
  }
  // Only services and each entry's four keys are checked; the contents of metadata are not.
  return true;
}

}  // namespace morvane::toolkit
