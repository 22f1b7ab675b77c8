#include "families/grafana/grafana_loki_api_processor.h"

#include "families/grafana/http_calls.h"

namespace morvane::toolkit {

// An empty tenant id becomes "anonymous", so a blank form field still sends a tenant.
GrafanaLokiApiProcessor::GrafanaLokiApiProcessor(std::string host, std::string port, std::string protocol,
                                                 std::string x_scope_org_id, std::string ssl_verify)
    : base_(protocol + "://" + host + ":" + port),
      x_scope_org_id_(x_scope_org_id.empty() ? "anonymous" : std::move(x_scope_org_id)),
      verify_tls_(grafana::verify_from_text(ssl_verify)) {}

http::Request GrafanaLokiApiProcessor::request(std::initializer_list<std::string_view> segments) const {
  return grafana::tenant_get(base_, segments, x_scope_org_id_, verify_tls_, "Grafana Loki");
}

bool GrafanaLokiApiProcessor::test_connection() { return test_vendor_text(request({"ready"}), "Grafana Loki", "ready"); }

std::optional<Json> GrafanaLokiApiProcessor::query(const std::string& query, const std::string& start,
                                                   const std::string& end, int64_t limit) {
  http::Request call = request({"loki", "api", "v1", "query_range"});
  // limit goes as decimal text, e.g. 2000 as "2000"; start and end pass through as the caller's
  // strings.
  call.url.query("query", query).query("start", start).query("end", end).query("limit", std::to_string(limit));
  // {"data": {"result": [...]}}, empty or not, is Loki's answer; anything
  // else (a sign-in page, another service's JSON) is a failure, never "no data".
  return fetch_vendor_answer(call, "Grafana Loki", "a query result", [](const Json& answer) {
    if (!answer.is_object()) return false;
    const auto data = answer.find("data");
    // object_with_list("result") builds a predicate for that key, which is then applied to data.
    return data != answer.end() && object_with_list("result")(*data);
  });
}

}  // namespace morvane::toolkit
