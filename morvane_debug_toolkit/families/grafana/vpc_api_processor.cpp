#include "families/grafana/vpc_api_processor.h"

#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

std::string failure_text(const std::string& what, const http::Response& response) {
  return "Failed to connect with " + what + ". Status Code: " + std::to_string(response.status) +
         ". Response Text: " + cut_for_log(response.body, http::kMaxQuotedAnswer);
}

}  // namespace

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
  http::Request request = http::Request::post(std::move(*url), http::Body::form({{"method", "GET"}, {"path", path}}));
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.total_timeout = kTimeout;
  auto response = http::send(request);
  if (!response) throw ToolkitError(response.error().text);
  return std::move(*response);
}

bool VpcApiProcessor::test_connection() {
  const std::string source_name = core::protos::Source_Name(parent_source_);
  if (parent_source_ != core::protos::GRAFANA_VPC)
    throw ToolkitError("Parent source " + source_name + " not supported");
  try {
    const http::Response response = relay_grafana_get("api/datasources");
    if (response.status == 200) return true;
    throw ToolkitError(failure_text(source_name, response));
  } catch (const std::exception& error) {
    log_error("Exception occurred while fetching " + source_name + " data source with error: " + error.what());
    throw;
  }
}

Json VpcApiProcessor::v1_api_grafana(const std::string& path) {
  const http::Response response = relay_grafana_get(path);
  if (response.status != 200) throw ToolkitError(failure_text("Grafana", response));
  auto parsed = http::parse_json(response.body);
  if (!parsed) throw ToolkitError("The agent proxy's answer is not JSON: " + parsed.error());
  return std::move(*parsed);
}

}  // namespace morvane::toolkit
