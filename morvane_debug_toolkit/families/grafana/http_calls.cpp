/*
 * Builds the GET requests that Loki and Mimir processors send with a tenant header, and turns an
 * ssl_verify text into the certificate-check flag.
 */
#include "families/grafana/http_calls.h"

#include <chrono>

#include "common/text.h"

namespace morvane::toolkit::grafana {

http::Request tenant_get(std::string_view base, std::initializer_list<std::string_view> segments,
                         const std::string& x_scope_org_id, bool verify_tls, std::string_view service) {
  http::Request request = http::Request::get(address_of(base, segments, service));
  // The assignment replaces any headers the request already had, so X-Scope-OrgID is the only
  // header set here.
  request.headers = {{"X-Scope-OrgID", x_scope_org_id}};
  request.total_timeout = std::chrono::milliseconds(90'000);
  request.verify_tls = verify_tls;
  return request;
}

// Only the word false, after trimming and lowercasing, turns checks off: " FALSE " does, but "0"
// or "no" keep them on.
bool verify_from_text(std::string_view ssl_verify) { return ascii_lower(trim(ssl_verify)) != "false"; }

}  // namespace morvane::toolkit::grafana
