/*
 * Talks to a Mimir server directly. Every request comes from `request`, which adds the cleaned
 * host, the tenant header, the TLS choice and the 90-second timeout through tenant_get. The
 * connection test and range query check the answer's shape and throw on failure, while the label
 * calls go through get_json_or_throw.
 */
#include "families/grafana/mimir_api_processor.h"

#include "families/grafana/http_calls.h"
#include "families/grafana/links.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

// An empty tenant falls back to "anonymous", the host is cleaned once here, and ssl_verify is read
// into a flag so later calls do no parsing.
MimirApiProcessor::MimirApiProcessor(std::string mimir_host, std::string x_scope_org_id, std::string ssl_verify)
    : host_(grafana::clean_host(mimir_host)),
      x_scope_org_id_(x_scope_org_id.empty() ? "anonymous" : std::move(x_scope_org_id)),
      verify_tls_(grafana::verify_from_text(ssl_verify)) {}

http::Request MimirApiProcessor::request(std::initializer_list<std::string_view> segments) const {
  return grafana::tenant_get(host_, segments, x_scope_org_id_, verify_tls_, "Mimir");
}

bool MimirApiProcessor::test_connection() {
  // /config answers the server's configuration as YAML text: any 200 that is
  // not a page and not empty.
  auto response = http::send(CallDeadline(kConnectionTestDeadline).bound(request({"config"})));
  if (!response) throw ToolkitError("Mimir could not be read: " + response.error().text);
  vendor_body_or_throw(*response, "Mimir", "its configuration");
  return true;
}

std::optional<Json> MimirApiProcessor::fetch_promql_metric_timeseries(const std::string& query,
                                                                     const std::string& start,
                                                                     const std::string& end,
                                                                     const std::string& step) {
  http::Request call = request({"prometheus", "api", "v1", "query_range"});
  // start, end and step are passed through as the caller's texts; this method does not check or
  // convert them.
  call.url.query("query", query).query("start", start).query("end", end).query("step", step);
  // Prometheus's own answer, empty or not, lists its series under
  // data.result; anything else is a failure, never "no data".
  return fetch_vendor_answer(call, "Mimir", "a query result", [](const Json& answer) {
    if (!answer.is_object()) return false;
    const auto data = answer.find("data");
    return data != answer.end() && object_with_list("result")(*data);
  });
}

std::optional<Json> MimirApiProcessor::fetch_promql_metric_labels(const std::string& datasource_uid) {
  // The label calls use the Grafana datasource proxy path, with the datasource UID as a path
  // segment, sent to the Mimir host.
  return get_json_or_throw(
      request({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "labels"}), "Mimir labels", "Mimir");
}

std::optional<Json> MimirApiProcessor::fetch_promql_metric_label_values(const std::string& datasource_uid,
                                                                       const std::string& label) {
  return get_json_or_throw(
      request({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "label", label, "values"}),
      "Mimir label values", "Mimir");
}

}  // namespace morvane::toolkit
