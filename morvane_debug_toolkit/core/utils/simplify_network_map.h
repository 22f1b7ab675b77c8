// A Kubernetes network map (ClientIntents objects) reduced to a service graph:
// each service with the services it calls (upstream) and those that call it
// (downstream).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::toolkit {

//! {metadata: {total_services, total_upstream_connections,
//! total_downstream_connections, namespaces, description}, services: {key:
//! {name, namespace, upstream, downstream}}}; an empty input gives an empty
//! object; a failure gives the same shape with an `error` and nothing counted.
Json simplify_network_map(const Json& raw_network_map);

//! Source key to the set of its target keys, over the ClientIntents objects
//! of `data`.
std::map<std::string, std::set<std::string>> build_service_map_from_client_intents(const Json& data);

//! "namespace/name", or the bare name when the namespace is empty.
std::string extract_service_key(std::string_view workload, std::string_view namespace_name);

//! The key of one `targets` entry, or empty when the entry names no target.
std::string extract_target_key(const Json& target, std::string_view source_namespace);

//! True when the map has the shape simplify_network_map gives; otherwise
//! false after a warning naming the first fault.
bool validate_network_map_data(const Json& network_map);

}  // namespace morvane::toolkit
