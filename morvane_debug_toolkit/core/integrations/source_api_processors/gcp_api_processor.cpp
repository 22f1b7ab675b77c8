/*
 * Reads project data from Google Cloud through a GoogleApi client with read scopes: a connection
 * check, alert policies and Cloud Functions. Both listings go through list_pages, which walks
 * every page of items under a key and reshapes each item with a lambda into a flat snake_case
 * object. On a failing page it logs the error and returns what it had gathered instead of
 * throwing. Small helpers pick path segments and keep members with their original values.
 */
#include "core/integrations/source_api_processors/gcp_api_processor.h"

#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// E.g. projects/p/alertPolicies/123 gives 123; a path without a slash is returned whole.
std::string last_segment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the text after index slashes up to the next slash; e.g. index 3 of
// projects/p/locations/us-central1/functions/f gives us-central1, and too few slashes give an
// empty string.
std::string path_segment(const std::string& path, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = path.find('/', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return path.substr(start, path.find('/', start) - start);
}

// Keeps the member exactly as stored, null included, and uses fallback only when the member is
// absent.
Json member(const Json& item, const char* name, Json fallback = Json()) {
  const auto found = item.find(name);
  return found == item.end() ? fallback : *found;
}

}  // namespace

GcpApiProcessor::GcpApiProcessor(std::string project_id, const std::string& service_account_json)
    : api_("GCP", std::move(project_id), service_account_json,
           {"cloud-platform", "compute.readonly", "devstorage.read_only", "sqlservice.admin", "monitoring.read",
            "pubsub", "bigquery.readonly", "logging.read"}) {}

bool GcpApiProcessor::test_connection() {
  try {
    const Json project = api_.get(api_.url("https://cloudresourcemanager.googleapis.com/v1", {"projects", api_.project_id()}));
    // An answer carrying another project's id counts as a failure, so the check also confirms the
    // id.
    if (project.value("projectId", "") != api_.project_id()) throw ToolkitError("the project answered another id");
    return true;
  } catch (const std::exception& error) {
    log_error(std::string("GCP connection test failed: ") + error.what());
    // Every failure, including the id mismatch, is logged and rethrown as a ToolkitError with the
    // same prefix.
    throw ToolkitError(std::string("GCP connection test failed: ") + error.what());
  }
}

Json GcpApiProcessor::list_pages(const std::string& what, const http::Url& url, const std::string& items_key,
                                 const std::function<Json(const Json&)>& shape) {
  Json items = Json::array();
  try {
    // Items are appended as each page arrives, so a failure on a later page still returns the
    // earlier items.
    api_.for_each_page(url, items_key, [&](const Json& item) { items.push_back(shape(item)); });
  } catch (const std::exception& error) {
    log_error("Error listing " + what + ": " + error.what());
  }
  return items;
}

Json GcpApiProcessor::monitoring_list_alert_policies(const std::string& filter) {
  http::Url url = api_.url("https://monitoring.googleapis.com/v3", {"projects", api_.project_id(), "alertPolicies"});
  // A filter is sent only when non-empty.
  if (!filter.empty()) url.query("filter", filter);
  return list_pages("alert policies", url, "alertPolicies", [](const Json& policy) {
    Json conditions = Json::array();
    for (const auto& condition : policy.value("conditions", Json::array())) {
      conditions.push_back({{"name", member(condition, "name")}, {"display_name", member(condition, "displayName")}});
    }
    const Json documentation = policy.value("documentation", Json::object());
    const Json creation = policy.value("creationRecord", Json::object());
    // Only the last path segment of the policy name is kept, and enabled defaults to true when
    // absent.
    return Json{{"name", last_segment(policy.value("name", ""))},
                {"display_name", member(policy, "displayName")},
                {"enabled", member(policy, "enabled", true)},
                {"combiner", member(policy, "combiner")},
                {"conditions", conditions},
                {"notification_channels", member(policy, "notificationChannels", Json::array())},
                {"documentation", documentation.is_object() ? member(documentation, "content") : Json()},
                {"labels", member(policy, "userLabels", Json::object())},
                {"creation_time", creation.is_object() ? member(creation, "mutateTime") : Json()}};
  });
}

Json GcpApiProcessor::functions_list() {
  const http::Url url = api_.url("https://cloudfunctions.googleapis.com/v1",
                                 {"projects", api_.project_id(), "locations", "-", "functions"});
  return list_pages("functions", url, "functions", [](const Json& function) {
    const std::string name = function.value("name", "");
    Json timeout;
    // Timeouts arrive as seconds with an s suffix; e.g. "60s" becomes 60, while a value without
    // the suffix or with an unparsable number stays null.
    if (const std::string text = function.value("timeout", ""); !text.empty() && text.back() == 's') {
      try {
        timeout = std::stoll(text.substr(0, text.size() - 1));
      } catch (const std::exception&) {
      }
    }
    // Variable values are often secrets; the index and the model see names only.
    Json variables = Json::array();
    const Json environment = function.value("environmentVariables", Json::object());
    if (environment.is_object()) {
      // Only the variable names are collected.
      for (const auto& [key, _] : environment.items()) variables.push_back(key);
    }
    const Json trigger = function.value("eventTrigger", Json::object());
    // location comes from the fourth segment of the function's resource name, and trigger_http is
    // true whenever httpsTrigger is present, whatever it holds.
    return Json{{"name", name},
                {"location", path_segment(name, 3)},
                {"status", member(function, "status")},
                {"runtime", member(function, "runtime")},
                {"entry_point", member(function, "entryPoint")},
                {"available_memory_mb", member(function, "availableMemoryMb")},
                {"timeout", timeout},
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

}  // namespace morvane::toolkit
