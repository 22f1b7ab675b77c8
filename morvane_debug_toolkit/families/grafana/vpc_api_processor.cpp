/*
 * Reaches a Grafana that only the user's network can see by posting each GET, described as form
 * fields, to the agent proxy, which performs it there. relay_grafana_get builds that request, with
 * the proxy key as a bearer token and a 90-second total timeout. test_connection and
 * v1_api_grafana both go through it and differ only in the source check and in which answers they
 * accept.
 */
#include "families/grafana/vpc_api_processor.h"

#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

VpcApiProcessor::VpcApiProcessor(std::string agent_proxy_api_key, std::string agent_proxy_host,
                                 core::protos::Source parent_source)
    : api_key_(std::move(agent_proxy_api_key)),
      host_(std::string(trim(agent_proxy_host))),
      parent_source_(parent_source) {}

http::Response VpcApiProcessor::relay_grafana_get(const std::string& path) const {
  if (host_.empty()) throw ToolkitError("The agent proxy host is required");
  auto url = http::Url::parse_host(host_);
  if (!url) throw ToolkitError("Agent proxy host: " + url.error());
  url->segments({"proxy", "v1", "api", "grafana"});
  // The proxy route is fixed; the Grafana path and method travel in the form body, not in the URL.
  http::Request request = http::Request::post(std::move(*url), http::Body::form({{"method", "GET"}, {"path", path}}));
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.total_timeout = kTimeout;
  auto response = http::send(request);
  // Only a failed exchange throws here. A response of any status is returned for
  // vendor_answer_or_throw to judge.
  if (!response) throw ToolkitError("The agent proxy could not be read: " + response.error().text);
  return std::move(*response);
}

bool VpcApiProcessor::test_connection() {
  const std::string source_name = core::protos::Source_Name(parent_source_);
  // The source is checked before any request, so another source fails without touching the
  // network.
  if (parent_source_ != core::protos::GRAFANA_VPC)
    throw ToolkitError("Parent source " + source_name + " not supported");
  try {
    // Only Grafana's own list of data sources, relayed, passes.
    (void)vendor_answer_or_throw(relay_grafana_get("api/datasources"), "Grafana", "a list of data sources",
                                 is_json_list);
    return true;
  } catch (const std::exception& error) {
    log_error("Exception occurred while fetching " + source_name + " data source with error: " + error.what());
    // The error is logged and then rethrown unchanged, so the caller still sees the original
    // failure.
    throw;
  }
}

Json VpcApiProcessor::v1_api_grafana(const std::string& path) {
  return vendor_answer_or_throw(relay_grafana_get(path), "Grafana", "JSON", [](const Json& answer) {
    // Any JSON object or array counts as an answer; a bare scalar is refused.
    return answer.is_object() || answer.is_array();
  });
}

}  // namespace morvane::toolkit
