/*
 * Reads Google Cloud Monitoring and Cloud Logging for one project through a GoogleApi client built
 * with monitoring scopes. Each call builds a versioned URL from kMonitoring or kLogging and the
 * project id, then pulls one array out of the answer, giving an empty array when that member is
 * missing or not an array. The MQL and log calls log any failure and rethrow it unchanged.
 */
#include "core/integrations/source_api_processors/gcm_api_processor.h"

#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

GcmApiProcessor::GcmApiProcessor(std::string project_id, const std::string& service_account_json)
    : api_("GCM", std::move(project_id), service_account_json, {"cloud-platform", "monitoring.read"}) {}

bool GcmApiProcessor::test_connection() {
  const Json descriptors = fetch_metrics_list();
  // A reachable project without descriptors still counts as a failed connection.
  if (descriptors.empty()) throw ToolkitError("Failed to connect with GCM. No metric descriptors found");
  return true;
}

Json GcmApiProcessor::fetch_metrics_list() {
  const Json answer = api_.get(api_.url(std::string(kMonitoring) + "/v3", {"projects", project_id(), "metricDescriptors"}));
  const Json descriptors = answer.value("metricDescriptors", Json::array());
  return descriptors.is_array() ? descriptors : Json::array();
}

Json GcmApiProcessor::execute_mql(const std::string& query) {
  try {
    const Json answer = api_.post(api_.url(std::string(kMonitoring) + "/v3", {"projects", project_id(), "timeSeries"}, "query"),
                                  Json{{"query", query}});
    const auto found = answer.find("timeSeriesData");
    // A missing or non-array timeSeriesData is logged and gives [] instead of an error.
    if (found == answer.end() || !found->is_array()) {
      log_error("'timeSeriesData' not found in response");
      return Json::array();
    }
    return *found;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while executing MQL query: ") + error.what());
    throw;
  }
}

Json GcmApiProcessor::fetch_logs(const std::string& filter, const std::string& order_by, int64_t page_size,
                                 const std::string& page_token, const std::vector<std::string>& resource_names) {
  try {
    // With no resource names the whole project is searched, e.g. projects/my-project.
    Json body = {{"resourceNames", resource_names.empty() ? Json::array({"projects/" + project_id()}) : Json(resource_names)},
                 {"filter", filter},
                 {"orderBy", order_by},
                 {"pageSize", page_size}};
    // A page token is sent only when continuing from an earlier page.
    if (!page_token.empty()) body["pageToken"] = page_token;
    const Json answer = api_.post(api_.url(std::string(kLogging) + "/v2", {"entries"}, "list"), body);
    const Json entries = answer.value("entries", Json::array());
    // A missing or non-array entries member gives [].
    return entries.is_array() ? entries : Json::array();
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching logs: ") + error.what());
    throw;
  }
}

}  // namespace morvane::toolkit
