/*
 * Lists one project's Google Cloud resources over the REST APIs and reduces each listed item to a
 * flat JSON object with snake_case keys. Each public method builds an address, usually with
 * project_url, and hands it to list_pages or list_aggregated. Those call follow_pages to walk the
 * answer pages and pass every object item through a shape function built from the member, nested
 * and each_of helpers. When walk_ is set, page reads go through walk_->bound_, admit asks that
 * bound before each item is kept, and the first failure is stored in walk_->stop_, after which
 * later listings return at once. The BigQuery methods list first and then fetch each entry's
 * details with a separate request.
 */
#include "families/gcp/gcp_api_processor.h"

#include <algorithm>
#include <initializer_list>

#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// Returns the text after the last '/', or the whole string when there is no slash. For example,
// "projects/p/zones/z" gives "z", and a trailing slash gives "".
std::string last_path_segment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the segment at zero-based `index` between slashes. For
// "projects/p/locations/L/functions/f" and index 3, the loop skips three slashes so that start
// lands on "L", and the substr stops at the next '/'. Too few slashes gives "". For the last
// segment, find returns npos and substr runs to the end.
std::string path_segment(const std::string& path, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = path.find('/', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return path.substr(start, path.find('/', start) - start);
}

// Returns a copy of the member, or `fallback` only when the key is absent. A member that is
// present but null comes back as null, not as the fallback.
Json member(const Json& item, const char* name, Json fallback = Json()) {
  const auto found = item.find(name);
  return found == item.end() ? fallback : *found;
}

//! The member at a path of object names, else `fallback`.
Json nested(const Json& item, std::initializer_list<const char*> names, Json fallback = Json()) {
  // Walks down one object level per name. If any level is not an object, or lacks the name, the
  // fallback is returned. The final value can be of any type, including null. An empty name list
  // returns `item` itself.
  const Json* at = &item;
  for (const char* name : names) {
    if (!at->is_object()) return fallback;
    const auto found = at->find(name);
    if (found == at->end()) return fallback;
    at = &*found;
  }
  return *at;
}

//! The last path segment of a text member, else null.
Json last_segment_of(const Json& item, const char* name) {
  // Only a string member is cut. A missing, numeric or object member gives null.
  const Json value = member(item, name);
  return value.is_string() ? Json(last_path_segment(value.get<std::string>())) : Json();
}

//! A duration such as "604800s" (or "3.5s") as whole seconds, else null.
Json seconds_of(const Json& value) {
  // The text needs a trailing 's' and at least one character before it, so "s" alone gives null.
  if (!value.is_string()) return Json();
  const std::string text = value;
  if (text.size() < 2 || text.back() != 's') return Json();
  try {
    size_t used = 0;
    // stod must use every character before the 's'. "12xs" stops at 'x' and gives null, and a
    // parse error or out-of-range value lands in the catch as null.
    const double seconds = std::stod(text.substr(0, text.size() - 1), &used);
    if (used != text.size() - 1) return Json();
    // Fractions are truncated toward zero: "3.5s" becomes 3.
    return static_cast<int64_t>(seconds);
  } catch (const std::exception&) {
    return Json();
  }
}

//! Each object of the array member `name`, passed through `shape`.
Json each_of(const Json& item, const char* name, const std::function<Json(const Json&)>& shape) {
  // A missing or non-array member gives an empty array. Entries that are not objects are skipped,
  // so the result can be shorter than the source list.
  Json shaped = Json::array();
  const Json list = member(item, name, Json::array());
  if (!list.is_array()) return shaped;
  for (const auto& entry : list) {
    if (entry.is_object()) shaped.push_back(shape(entry));
  }
  return shaped;
}

// Shared by a firewall rule's allowed and denied lists. A missing ports list becomes [], so it is
// never null.
Json protocol_ports(const Json& rule) {
  return {{"protocol", member(rule, "IPProtocol")}, {"ports", member(rule, "ports", Json::array())}};
}

// Bases for project_url. Compute and BigQuery addresses are then extended with projects/<id> and
// the resource path.
constexpr std::string_view kCompute = "https://compute.googleapis.com/compute/v1";
constexpr std::string_view kBigQuery = "https://bigquery.googleapis.com/bigquery/v2";

}  // namespace

// Hands the label "GCP", the project id, the service-account JSON and these scope names to api_.
// All later requests go through api_.
GcpApiProcessor::GcpApiProcessor(std::string project_id, const std::string& service_account_json)
    : api_("GCP", std::move(project_id), service_account_json,
           {"cloud-platform", "compute.readonly", "devstorage.read_only", "sqlservice.admin", "monitoring.read",
            "pubsub", "bigquery.readonly", "logging.read"}) {}

// Reads the project from Cloud Resource Manager and checks that the answered projectId equals the
// configured id. Any failure, the id mismatch included, is logged and rethrown as a ToolkitError
// with the same prefix, so this returns true or throws and never returns false.
bool GcpApiProcessor::test_connection() {
  try {
    const Json project = api_.get(api_.url("https://cloudresourcemanager.googleapis.com/v1", {"projects", api_.project_id()}));
    if (project.value("projectId", "") != api_.project_id()) throw ToolkitError("the project answered another id");
    return true;
  } catch (const std::exception& error) {
    log_error(std::string("GCP connection test failed: ") + error.what());
    throw ToolkitError(std::string("GCP connection test failed: ") + error.what());
  }
}

// Parses `base` and then adds the path segments "projects", <project id> and the given segments.
// For example, kCompute with {"zones","z","instances"} becomes
// .../compute/v1/projects/<id>/zones/z/instances. An unparsable base gives a default Url, which
// follow_pages rejects as empty on the bounded path.
http::Url GcpApiProcessor::project_url(std::string_view base,
                                       std::initializer_list<std::string_view> segments) const {
  auto url = http::Url::parse(base);
  if (!url) return {};
  url->segments({"projects", api_.project_id()});
  url->segments(segments);
  return std::move(*url);
}

// Decides whether one more item may be kept. With no walk, every item is kept. After a stored
// failure, nothing is. When the bound refuses, cut() is called and any exception it throws is
// stored in stop_. The result is false either way, but stop_ is set only if cut() threw.
bool GcpApiProcessor::admit() {
  if (walk_ == nullptr) return true;
  if (walk_->stop_) return false;
  if (walk_->bound_.admit()) return true;
  try {
    walk_->bound_.cut();
  } catch (...) {
    walk_->stop_ = std::current_exception();
  }
  return false;
}

// Two paths. Under a walk, errors are logged and stored in stop_ instead of thrown, whatever
// failures_throw says. Without a walk, api_.each_page is capped at kMaxPages, and failures_throw
// picks between rethrowing and keeping whatever was collected before the error.
void GcpApiProcessor::follow_pages(const std::string& what, const http::Url& url,
                                   const std::function<void(const Json&)>& on_answer, bool failures_throw) {
  if (walk_ != nullptr) {
    if (walk_->stop_) return;
    try {
      // Address problems are thrown here so that the catch below stores them in stop_ like any
      // other failure.
      if (url.empty()) throw ToolkitError("GCP address: it cannot be used");
      if (!url.problem().empty()) throw ToolkitError("GCP address: " + url.problem());
      // Followed to its end or the walk's bound, however many pages.
      auth::GoogleApi::Paging paging;
      // Allows one page more than the bound, capped at 1,000,000 so the cast to int stays in
      // range. A bound of 50 allows 51 pages.
      paging.max_pages = static_cast<int>(std::min<size_t>(walk_->bound_.bound() + 1, 1'000'000));
      auth::GoogleApi::page_through(
          url, paging,
          [this](http::Url address) { return walk_->bound_.read_page([&] { return api_.get(std::move(address)); }); },
          [&](const Json& answer) {
            // stop_ is checked after on_answer because admit, called inside it, may have set
            // stop_. Paging then ends after the current page.
            on_answer(answer);
            return walk_->stop_ ? auth::GoogleApi::Page::stop : auth::GoogleApi::Page::next;
          });
    } catch (const std::exception& error) {
      log_error("Error listing " + what + ": " + error.what());
      // The exception is kept rather than rethrown, so a failed listing leaves its partial items.
      // Every later admit and follow_pages call in this walk then returns at once.
      walk_->stop_ = std::current_exception();
    }
    return;
  }
  try {
    // Pages are followed up to kMaxPages with no per-item bound. admit also lets every item
    // through here, because walk_ is null.
    api_.each_page(url, kMaxPages, on_answer);
  } catch (const std::exception& error) {
    log_error("Error listing " + what + ": " + error.what());
    if (failures_throw) throw;
  }
}

// Collects the objects under `items_key` from every page. A page that lacks the key, or holds a
// non-array there, adds nothing.
Json GcpApiProcessor::list_pages(const std::string& what, const http::Url& url, const std::string& items_key,
                                 const std::function<Json(const Json&)>& shape, bool failures_throw) {
  Json items = Json::array();
  follow_pages(
      what, url,
      [&](const Json& answer) {
        const Json page = answer.value(items_key, Json::array());
        if (!page.is_array()) return;
        for (const auto& item : page) {
          // Non-object items are skipped before admit, so they never count against the bound.
          if (!item.is_object()) continue;
          // A refusal ends only the current page. Later pages are still read if stop_ was not set,
          // and admit is asked again for each of their items.
          if (!admit()) return;
          items.push_back(shape(item));
        }
      },
      failures_throw);
  return items;
}

// Handles aggregated answers, where "items" maps scope names to listings. Each listing's
// `items_key` array is flattened into one list, and the scope name is handed to `shape`.
Json GcpApiProcessor::list_aggregated(const std::string& what, const http::Url& url, const std::string& items_key,
                                      const std::string& scope_prefix,
                                      const std::function<Json(const Json&, const std::string&)>& shape) {
  Json items = Json::array();
  follow_pages(what, url, [&](const Json& answer) {
    const Json scopes = answer.value("items", Json::object());
    if (!scopes.is_object()) return;
    for (const auto& [scope, listing] : scopes.items()) {
      const Json page = listing.is_object() ? listing.value(items_key, Json::array()) : Json::array();
      if (!page.is_array()) continue;
      // Strips `scope_prefix` only when the scope starts with it. "zones/us-east1-b" with "zones/"
      // gives "us-east1-b", while a scope such as "global" without the prefix is kept whole.
      const std::string name = scope.rfind(scope_prefix, 0) == 0 ? scope.substr(scope_prefix.size()) : scope;
      for (const auto& item : page) {
        if (!item.is_object()) continue;
        // Returning here ends the whole answer callback, so the remaining scopes of this page are
        // skipped too.
        if (!admit()) return;
        items.push_back(shape(item, name));
      }
    }
  });
  return items;
}

// An empty filter sends no filter parameter, so every policy is listed. failures_throw is passed
// through so that callers can choose between an error and a partial list.
Json GcpApiProcessor::monitoring_list_alert_policies(const std::string& filter, bool failures_throw) {
  http::Url url = api_.url("https://monitoring.googleapis.com/v3", {"projects", api_.project_id(), "alertPolicies"});
  if (!filter.empty()) url.query("filter", filter);
  return list_pages("alert policies", url, "alertPolicies", [](const Json& policy) {
    Json conditions = Json::array();
    for (const auto& condition : policy.value("conditions", Json::array())) {
      conditions.push_back({{"name", member(condition, "name")}, {"display_name", member(condition, "displayName")}});
    }
    const Json documentation = policy.value("documentation", Json::object());
    const Json creation = policy.value("creationRecord", Json::object());
    // The policy name is cut to its last path segment. enabled defaults to true when absent.
    // documentation and creation_time are read only when their parent is an object.
    return Json{{"name", last_path_segment(policy.value("name", ""))},
                {"display_name", member(policy, "displayName")},
                {"enabled", member(policy, "enabled", true)},
                {"combiner", member(policy, "combiner")},
                {"conditions", conditions},
                {"notification_channels", member(policy, "notificationChannels", Json::array())},
                {"documentation", documentation.is_object() ? member(documentation, "content") : Json()},
                {"labels", member(policy, "userLabels", Json::object())},
                {"creation_time", creation.is_object() ? member(creation, "mutateTime") : Json()}};
  }, failures_throw);
}

// The "-" location lists functions from every location in one listing.
Json GcpApiProcessor::functions_list() {
  const http::Url url = api_.url("https://cloudfunctions.googleapis.com/v1",
                                 {"projects", api_.project_id(), "locations", "-", "functions"});
  return list_pages("functions", url, "functions", [](const Json& function) {
    const std::string name = function.value("name", "");
    // Variable values are often secrets; the index and the model see names only.
    Json variables = Json::array();
    const Json environment = function.value("environmentVariables", Json::object());
    if (environment.is_object()) {
      for (const auto& [key, _] : environment.items()) variables.push_back(key);
    }
    const Json trigger = function.value("eventTrigger", Json::object());
    // The location is segment 3 of "projects/p/locations/L/functions/f", which is L. trigger_http
    // is true whenever an httpsTrigger key is present, whatever its value. timeout comes from
    // seconds_of, so "60s" becomes 60.
    return Json{{"name", name},
                {"location", path_segment(name, 3)},
                {"status", member(function, "status")},
                {"runtime", member(function, "runtime")},
                {"entry_point", member(function, "entryPoint")},
                {"available_memory_mb", member(function, "availableMemoryMb")},
                {"timeout", seconds_of(member(function, "timeout"))},
                {"max_instances", member(function, "maxInstances")},
                {"min_instances", member(function, "minInstances")},
                {"vpc_connector", member(function, "vpcConnector")},
                {"trigger_http", function.contains("httpsTrigger")},
                {"trigger_event", trigger.is_object() ? member(trigger, "eventType") : Json()},
                {"update_time", member(function, "updateTime")},
                {"labels", member(function, "labels", Json::object())},
                {"environment_variables", variables}};
  });
}

namespace {

// The zone argument wins when it is non-empty. Otherwise the last segment of the instance's own
// zone member is used. Both the aggregated and the single-zone listings share this shape.
Json instance_shape(const Json& instance, const std::string& zone) {
  Json interfaces = each_of(instance, "networkInterfaces", [](const Json& interface) {
    Json external;
    const Json access = member(interface, "accessConfigs", Json::array());
    // Only the first access config's natIP is reported as the external address. Without access
    // configs, external_ip stays null.
    if (access.is_array() && !access.empty() && access[0].is_object()) external = member(access[0], "natIP");
    return Json{{"network", last_segment_of(interface, "network")},
                {"subnetwork", last_segment_of(interface, "subnetwork")},
                {"internal_ip", member(interface, "networkIP")},
                {"external_ip", external}};
  });
  Json disks = each_of(instance, "disks", [](const Json& disk) {
    return Json{{"source", member(disk, "source")}, {"boot", member(disk, "boot", false)},
                {"auto_delete", member(disk, "autoDelete", false)}};
  });
  // tags are taken from tags.items, and [] is used when either level is missing.
  return Json{{"name", member(instance, "name")},
              {"id", member(instance, "id")},
              {"zone", zone.empty() ? last_segment_of(instance, "zone") : Json(zone)},
              {"machine_type", last_segment_of(instance, "machineType")},
              {"status", member(instance, "status")},
              {"creation_timestamp", member(instance, "creationTimestamp")},
              {"network_interfaces", interfaces},
              {"disks", disks},
              {"labels", member(instance, "labels", Json::object())},
              {"tags", nested(instance, {"tags", "items"}, Json::array())}};
}

// A zone argument that is empty falls back to the last segment of the group's own zone member.
Json instance_group_shape(const Json& group, const std::string& zone) {
  return Json{{"name", member(group, "name")},
              {"id", member(group, "id")},
              {"zone", zone.empty() ? last_segment_of(group, "zone") : Json(zone)},
              {"description", member(group, "description")},
              {"size", member(group, "size")},
              {"creation_timestamp", member(group, "creationTimestamp")},
              {"network", member(group, "network")},
              {"subnetwork", member(group, "subnetwork")}};
}

// Secondary ranges keep only their name and CIDR. The region argument wins unless it is empty.
Json subnetwork_shape(const Json& subnetwork, const std::string& region) {
  return Json{{"name", member(subnetwork, "name")},
              {"id", member(subnetwork, "id")},
              {"region", region.empty() ? last_segment_of(subnetwork, "region") : Json(region)},
              {"network", member(subnetwork, "network")},
              {"ip_cidr_range", member(subnetwork, "ipCidrRange")},
              {"gateway_address", member(subnetwork, "gatewayAddress")},
              {"private_ip_google_access", member(subnetwork, "privateIpGoogleAccess")},
              {"purpose", member(subnetwork, "purpose")},
              {"stack_type", member(subnetwork, "stackType")},
              {"creation_timestamp", member(subnetwork, "creationTimestamp")},
              {"secondary_ip_ranges", each_of(subnetwork, "secondaryIpRanges", [](const Json& range) {
                 return Json{{"name", member(range, "rangeName")}, {"cidr", member(range, "ipCidrRange")}};
               })}};
}

}  // namespace

// An empty zone lists every zone through the aggregated endpoint, where the zone comes from the
// scope name. A given zone uses the per-zone listing, whose items sit under "items".
Json GcpApiProcessor::compute_list_instances(const std::string& zone) {
  if (zone.empty()) {
    return list_aggregated("compute instances", project_url(kCompute, {"aggregated", "instances"}), "instances",
                           "zones/", instance_shape);
  }
  return list_pages("compute instances", project_url(kCompute, {"zones", zone, "instances"}), "items",
                    [&zone](const Json& instance) { return instance_shape(instance, zone); });
}

Json GcpApiProcessor::compute_list_instance_groups(const std::string& zone) {
  if (zone.empty()) {
    return list_aggregated("instance groups", project_url(kCompute, {"aggregated", "instanceGroups"}),
                           "instanceGroups", "zones/", instance_group_shape);
  }
  return list_pages("instance groups", project_url(kCompute, {"zones", zone, "instanceGroups"}), "items",
                    [&zone](const Json& group) { return instance_group_shape(group, zone); });
}

// The bucket listing path carries no project, so the project id goes in as the "project" query
// parameter.
Json GcpApiProcessor::storage_list_buckets() {
  http::Url url = api_.url("https://storage.googleapis.com/storage/v1", {"b"});
  url.query("project", api_.project_id());
  return list_pages("storage buckets", url, "items", [](const Json& bucket) {
    return Json{{"name", member(bucket, "name")},
                {"id", member(bucket, "id")},
                {"location", member(bucket, "location")},
                {"location_type", member(bucket, "locationType")},
                {"storage_class", member(bucket, "storageClass")},
                {"creation_time", member(bucket, "timeCreated")},
                {"versioning_enabled", nested(bucket, {"versioning", "enabled"}, false)},
                {"labels", member(bucket, "labels", Json::object())},
                {"lifecycle_rules", each_of(member(bucket, "lifecycle", Json::object()), "rule",
                                            [](const Json& rule) {
                                              return Json{{"action", member(rule, "action")},
                                                          {"condition", member(rule, "condition")}};
                                            })},
                {"cors", member(bucket, "cors", Json::array())},
                {"default_event_based_hold", member(bucket, "defaultEventBasedHold", false)},
                {"requester_pays", nested(bucket, {"billing", "requesterPays"}, false)}};
  });
}

// Most of the fields come from settings, which defaults to {}. Each nested read therefore gives
// null, or the stated fallback, when a setting is absent.
Json GcpApiProcessor::sql_list_instances() {
  return list_pages("SQL instances", project_url("https://sqladmin.googleapis.com/sql/v1beta4", {"instances"}), "items",
                    [](const Json& instance) {
                      const Json settings = member(instance, "settings", Json::object());
                      return Json{
                          {"name", member(instance, "name")},
                          {"database_version", member(instance, "databaseVersion")},
                          {"region", member(instance, "region")},
                          {"state", member(instance, "state")},
                          {"tier", nested(settings, {"tier"})},
                          {"storage_auto_resize", nested(settings, {"storageAutoResize"})},
                          {"data_disk_size_gb", nested(settings, {"dataDiskSizeGb"})},
                          {"data_disk_type", nested(settings, {"dataDiskType"})},
                          {"availability_type", nested(settings, {"availabilityType"})},
                          {"backup_enabled", nested(settings, {"backupConfiguration", "enabled"}, false)},
                          {"ip_addresses", each_of(instance, "ipAddresses",
                                                   [](const Json& address) {
                                                     return Json{{"type", member(address, "type")},
                                                                 {"ip_address", member(address, "ipAddress")}};
                                                   })},
                          {"connection_name", member(instance, "connectionName")},
                          {"gce_zone", member(instance, "gceZone")},
                          {"secondary_gce_zone", member(instance, "secondaryGceZone")},
                          {"creation_time", member(instance, "createTime")},
                          {"labels", nested(settings, {"userLabels"}, Json::object())}};
                    });
}

// `instance` is placed in the path as given and also appears in the log text if the listing fails.
Json GcpApiProcessor::sql_list_databases(const std::string& instance) {
  return list_pages("SQL databases of " + instance,
                    project_url("https://sqladmin.googleapis.com/sql/v1beta4", {"instances", instance, "databases"}),
                    "items", [](const Json& database) {
                      return Json{{"name", member(database, "name")},
                                  {"instance", member(database, "instance")},
                                  {"charset", member(database, "charset")},
                                  {"collation", member(database, "collation")},
                                  {"self_link", member(database, "selfLink")}};
                    });
}

// The "-" location lists Redis instances across all locations. The instance name is cut to its
// last path segment.
Json GcpApiProcessor::redis_list_instances() {
  return list_pages("Redis instances",
                    project_url("https://redis.googleapis.com/v1", {"locations", "-", "instances"}), "instances",
                    [](const Json& instance) {
                      return Json{{"name", last_segment_of(instance, "name")},
                                  {"display_name", member(instance, "displayName")},
                                  {"location", member(instance, "locationId")},
                                  {"state", member(instance, "state")},
                                  {"tier", member(instance, "tier")},
                                  {"memory_size_gb", member(instance, "memorySizeGb")},
                                  {"redis_version", member(instance, "redisVersion")},
                                  {"host", member(instance, "host")},
                                  {"port", member(instance, "port")},
                                  {"current_location_id", member(instance, "currentLocationId")},
                                  {"create_time", member(instance, "createTime")},
                                  {"authorized_network", member(instance, "authorizedNetwork")},
                                  {"persistence_mode", nested(instance, {"persistenceConfig", "persistenceMode"})},
                                  {"labels", member(instance, "labels", Json::object())},
                                  {"replica_count", member(instance, "replicaCount")},
                                  {"read_replicas_mode", member(instance, "readReplicasMode")}};
                    });
}

// enabled defaults to true when absent. The creation time comes from creationRecord.mutateTime.
Json GcpApiProcessor::monitoring_list_notification_channels() {
  return list_pages("notification channels",
                    project_url("https://monitoring.googleapis.com/v3", {"notificationChannels"}),
                    "notificationChannels", [](const Json& channel) {
                      return Json{{"name", member(channel, "name")},
                                  {"display_name", member(channel, "displayName")},
                                  {"type", member(channel, "type")},
                                  {"enabled", member(channel, "enabled", true)},
                                  {"labels", member(channel, "labels", Json::object())},
                                  {"description", member(channel, "description")},
                                  {"verification_status", member(channel, "verificationStatus")},
                                  {"creation_time", nested(channel, {"creationRecord", "mutateTime"})}};
                    });
}

// The full resource name is kept, and location is its segment 3, the same as for functions.
// Traffic statuses keep only the revision, the percent and the type.
Json GcpApiProcessor::cloudrun_list_services() {
  return list_pages(
      "Cloud Run services", project_url("https://run.googleapis.com/v2", {"locations", "-", "services"}), "services",
      [](const Json& service) {
        const std::string name = service.value("name", "");
        return Json{{"name", name},
                    {"location", path_segment(name, 3)},
                    {"uri", member(service, "uri")},
                    {"generation", member(service, "generation")},
                    {"labels", member(service, "labels", Json::object())},
                    {"annotations", member(service, "annotations", Json::object())},
                    {"creator", member(service, "creator")},
                    {"last_modifier", member(service, "lastModifier")},
                    {"create_time", member(service, "createTime")},
                    {"update_time", member(service, "updateTime")},
                    {"ingress", member(service, "ingress")},
                    {"launch_stage", member(service, "launchStage")},
                    {"latest_ready_revision", member(service, "latestReadyRevision")},
                    {"latest_created_revision", member(service, "latestCreatedRevision")},
                    {"traffic_statuses", each_of(service, "trafficStatuses", [](const Json& status) {
                       return Json{{"revision", member(status, "revision")},
                                   {"percent", member(status, "percent")},
                                   {"type", member(status, "type")}};
                     })}};
      });
}

// Unlike subscriptions, a topic's retention duration is turned into whole seconds by seconds_of.
Json GcpApiProcessor::pubsub_list_topics() {
  return list_pages("Pub/Sub topics", project_url("https://pubsub.googleapis.com/v1", {"topics"}), "topics",
                    [](const Json& topic) {
                      return Json{{"name", last_segment_of(topic, "name")},
                                  {"full_name", member(topic, "name")},
                                  {"labels", member(topic, "labels", Json::object())},
                                  {"kms_key_name", member(topic, "kmsKeyName")},
                                  {"message_retention_duration", seconds_of(member(topic, "messageRetentionDuration"))}};
                    });
}

// Names are cut to their last segment, and full_name and topic_full keep the full paths.
// message_retention_duration stays as the raw duration text here.
Json GcpApiProcessor::pubsub_list_subscriptions() {
  return list_pages(
      "Pub/Sub subscriptions", project_url("https://pubsub.googleapis.com/v1", {"subscriptions"}), "subscriptions",
      [](const Json& subscription) {
        return Json{{"name", last_segment_of(subscription, "name")},
                    {"full_name", member(subscription, "name")},
                    {"topic", last_segment_of(subscription, "topic")},
                    {"topic_full", member(subscription, "topic")},
                    {"push_endpoint", nested(subscription, {"pushConfig", "pushEndpoint"})},
                    {"ack_deadline_seconds", member(subscription, "ackDeadlineSeconds")},
                    {"retain_acked_messages", member(subscription, "retainAckedMessages", false)},
                    {"message_retention_duration", member(subscription, "messageRetentionDuration")},
                    {"labels", member(subscription, "labels", Json::object())},
                    {"enable_message_ordering", member(subscription, "enableMessageOrdering", false)},
                    {"expiration_ttl", nested(subscription, {"expirationPolicy", "ttl"})},
                    {"filter", member(subscription, "filter")},
                    {"dead_letter_topic", nested(subscription, {"deadLetterPolicy", "deadLetterTopic"})},
                    {"max_delivery_attempts", nested(subscription, {"deadLetterPolicy", "maxDeliveryAttempts"})}};
      });
}

// First lists the datasets unchanged, then fetches each dataset's details one by one. A failed
// detail fetch does not stop the others.
Json GcpApiProcessor::bigquery_list_datasets() {
  const std::string project = api_.project_id();
  const Json listed = list_pages("BigQuery datasets", project_url(kBigQuery, {"datasets"}), "datasets",
                                 [](const Json& dataset) { return dataset; });
  Json datasets = Json::array();
  for (const auto& entry : listed) {
    const Json reference = nested(entry, {"datasetReference", "datasetId"});
    // A missing or non-string id becomes "", which throws into the catch. The entry is logged and
    // then dropped, because the fallback below needs an id.
    const std::string id = reference.is_string() ? reference.get<std::string>() : "";
    try {
      if (id.empty()) throw ToolkitError("the listing gave no dataset id");
      // The detail request goes straight to api_.get, outside the walk's bounded page reads.
      const Json dataset = api_.get(api_.url(kBigQuery, {"projects", project, "datasets", id}));
      datasets.push_back({{"dataset_id", id},
                          {"full_dataset_id", project + ":" + id},
                          {"location", member(dataset, "location")},
                          {"description", member(dataset, "description")},
                          {"creation_time", member(dataset, "creationTime")},
                          {"modified_time", member(dataset, "lastModifiedTime")},
                          {"default_table_expiration_ms", member(dataset, "defaultTableExpirationMs")},
                          {"labels", member(dataset, "labels", Json::object())}});
    } catch (const std::exception& error) {
      log_error("Could not get details for dataset " + id + ": " + error.what());
      // The dataset is there all the same: kept without its details, and
      // why they are missing is told with it.
      if (!id.empty()) {
        datasets.push_back({{"dataset_id", id},
                            {"full_dataset_id", project + ":" + id},
                            {kDetailsFailure, "the details of dataset " + id + " could not be read: " + error.what()}});
      }
    }
  }
  return datasets;
}

// The same two-step pattern as the datasets. The full table id is "project:dataset.table", so "p",
// "d" and "t" give "p:d.t".
Json GcpApiProcessor::bigquery_list_tables(const std::string& dataset_id) {
  const std::string project = api_.project_id();
  const Json listed = list_pages("BigQuery tables of " + dataset_id,
                                 project_url(kBigQuery, {"datasets", dataset_id, "tables"}), "tables",
                                 [](const Json& table) { return table; });
  Json tables = Json::array();
  for (const auto& entry : listed) {
    const Json reference = nested(entry, {"tableReference", "tableId"});
    const std::string id = reference.is_string() ? reference.get<std::string>() : "";
    try {
      if (id.empty()) throw ToolkitError("the listing gave no table id");
      const Json table = api_.get(api_.url(kBigQuery, {"projects", project, "datasets", dataset_id, "tables", id}));
      // Only top-level schema fields are kept, each with its name, type and mode.
      Json fields = each_of(member(table, "schema", Json::object()), "fields", [](const Json& field) {
        return Json{{"name", member(field, "name")}, {"type", member(field, "type")}, {"mode", member(field, "mode")}};
      });
      tables.push_back({{"table_id", id},
                        {"full_table_id", project + ":" + dataset_id + "." + id},
                        {"dataset_id", dataset_id},
                        {"table_type", member(table, "type")},
                        {"description", member(table, "description")},
                        {"num_rows", member(table, "numRows")},
                        {"num_bytes", member(table, "numBytes")},
                        {"creation_time", member(table, "creationTime")},
                        {"modified_time", member(table, "lastModifiedTime")},
                        {"schema_fields", fields},
                        {"labels", member(table, "labels", Json::object())},
                        {"partitioning_type", nested(table, {"timePartitioning", "type"})},
                        {"clustering_fields", nested(table, {"clustering", "fields"}, Json::array())}});
    } catch (const std::exception& error) {
      log_error("Could not get details for table " + id + ": " + error.what());
      if (!id.empty()) {
        // A table whose details failed still appears with its ids and the kDetailsFailure text, as
        // datasets do.
        tables.push_back({{"table_id", id},
                          {"full_table_id", project + ":" + dataset_id + "." + id},
                          {"dataset_id", dataset_id},
                          {kDetailsFailure, "the details of table " + dataset_id + "." + id +
                                                " could not be read: " + error.what()}});
      }
    }
  }
  return tables;
}

// Subnetworks are kept as the listing's raw list. Each peering keeps only its name, network and
// state.
Json GcpApiProcessor::network_list_networks() {
  return list_pages("networks", project_url(kCompute, {"global", "networks"}), "items", [](const Json& network) {
    return Json{{"name", member(network, "name")},
                {"id", member(network, "id")},
                {"description", member(network, "description")},
                {"auto_create_subnetworks", member(network, "autoCreateSubnetworks")},
                {"routing_mode", nested(network, {"routingConfig", "routingMode"})},
                {"mtu", member(network, "mtu")},
                {"creation_timestamp", member(network, "creationTimestamp")},
                {"subnetworks", member(network, "subnetworks", Json::array())},
                {"peerings", each_of(network, "peerings", [](const Json& peering) {
                   return Json{{"name", member(peering, "name")},
                               {"network", member(peering, "network")},
                               {"state", member(peering, "state")}};
                 })}};
  });
}

// An empty region lists every region through the aggregated endpoint with the "regions/" prefix.
// Otherwise only the given region is listed, and the region argument is put on each item.
Json GcpApiProcessor::network_list_subnetworks(const std::string& region) {
  if (region.empty()) {
    return list_aggregated("subnetworks", project_url(kCompute, {"aggregated", "subnetworks"}), "subnetworks",
                           "regions/", subnetwork_shape);
  }
  return list_pages("subnetworks", project_url(kCompute, {"regions", region, "subnetworks"}), "items",
                    [&region](const Json& subnetwork) { return subnetwork_shape(subnetwork, region); });
}

// disabled defaults to false, and missing range or tag lists become []. allowed and denied go
// through protocol_ports.
Json GcpApiProcessor::network_list_firewall_rules() {
  return list_pages("firewall rules", project_url(kCompute, {"global", "firewalls"}), "items", [](const Json& rule) {
    return Json{{"name", member(rule, "name")},
                {"id", member(rule, "id")},
                {"description", member(rule, "description")},
                {"network", member(rule, "network")},
                {"priority", member(rule, "priority")},
                {"direction", member(rule, "direction")},
                {"disabled", member(rule, "disabled", false)},
                {"source_ranges", member(rule, "sourceRanges", Json::array())},
                {"destination_ranges", member(rule, "destinationRanges", Json::array())},
                {"source_tags", member(rule, "sourceTags", Json::array())},
                {"target_tags", member(rule, "targetTags", Json::array())},
                {"allowed", each_of(rule, "allowed", protocol_ports)},
                {"denied", each_of(rule, "denied", protocol_ports)},
                {"creation_timestamp", member(rule, "creationTimestamp")}};
  });
}

// Forwarding rules are always listed in aggregate. The region is the scope name with "regions/"
// removed, so a scope without that prefix, such as "global", is kept whole.
Json GcpApiProcessor::network_list_forwarding_rules() {
  return list_aggregated("forwarding rules", project_url(kCompute, {"aggregated", "forwardingRules"}),
                         "forwardingRules", "regions/", [](const Json& rule, const std::string& region) {
                           return Json{{"name", member(rule, "name")},
                                       {"id", member(rule, "id")},
                                       {"region", region},
                                       {"ip_address", member(rule, "IPAddress")},
                                       {"ip_protocol", member(rule, "IPProtocol")},
                                       {"port_range", member(rule, "portRange")},
                                       {"ports", member(rule, "ports", Json::array())},
                                       {"target", member(rule, "target")},
                                       {"load_balancing_scheme", member(rule, "loadBalancingScheme")},
                                       {"network", member(rule, "network")},
                                       {"subnetwork", member(rule, "subnetwork")},
                                       {"creation_timestamp", member(rule, "creationTimestamp")},
                                       {"labels", member(rule, "labels", Json::object())}};
                         });
}

// Only the secrets listing is read, so no secret versions or values are fetched. The replication
// kind is "automatic" or "user_managed" by which key is present, and null otherwise.
Json GcpApiProcessor::secrets_list() {
  return list_pages("secrets", project_url("https://secretmanager.googleapis.com/v1", {"secrets"}), "secrets",
                    [](const Json& secret) {
                      const Json replication = member(secret, "replication", Json::object());
                      Json kind;
                      if (replication.is_object() && replication.contains("automatic")) kind = "automatic";
                      else if (replication.is_object() && replication.contains("userManaged")) kind = "user_managed";
                      return Json{{"name", member(secret, "name")},
                                  {"create_time", member(secret, "createTime")},
                                  {"labels", member(secret, "labels", Json::object())},
                                  {"replication", kind},
                                  {"topics", member(secret, "topics", Json::array())},
                                  {"expire_time", member(secret, "expireTime")},
                                  {"version_aliases", member(secret, "versionAliases", Json::object())}};
                    });
}

// disabled defaults to false when the account does not carry the flag.
Json GcpApiProcessor::iam_list_service_accounts() {
  return list_pages("service accounts", project_url("https://iam.googleapis.com/v1", {"serviceAccounts"}), "accounts",
                    [](const Json& account) {
                      return Json{{"name", member(account, "name")},
                                  {"email", member(account, "email")},
                                  {"unique_id", member(account, "uniqueId")},
                                  {"display_name", member(account, "displayName")},
                                  {"description", member(account, "description")},
                                  {"disabled", member(account, "disabled", false)}};
                    });
}

// include_children and disabled default to false when absent.
Json GcpApiProcessor::logging_list_sinks() {
  return list_pages("log sinks", project_url("https://logging.googleapis.com/v2", {"sinks"}), "sinks",
                    [](const Json& sink) {
                      return Json{{"name", member(sink, "name")},
                                  {"destination", member(sink, "destination")},
                                  {"filter", member(sink, "filter")},
                                  {"writer_identity", member(sink, "writerIdentity")},
                                  {"include_children", member(sink, "includeChildren", false)},
                                  {"disabled", member(sink, "disabled", false)}};
                    });
}

// Each log-based metric keeps only its name, description and filter.
Json GcpApiProcessor::logging_list_metrics() {
  return list_pages("log metrics", project_url("https://logging.googleapis.com/v2", {"metrics"}), "metrics",
                    [](const Json& metric) {
                      return Json{{"name", member(metric, "name")},
                                  {"description", member(metric, "description")},
                                  {"filter", member(metric, "filter")}};
                    });
}

}  // namespace morvane::toolkit
