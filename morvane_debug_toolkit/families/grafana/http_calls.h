// The Loki and Mimir tenants' requests and the certificate-check switch the
// Grafana family's processors share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "core/framework/http_calls.h"

namespace morvane::toolkit::grafana {

//! A GET of `base` and `segments` for a Loki or Mimir tenant: X-Scope-OrgID,
//! the toolkit's external call time-out (90 seconds), certificate checks as
//! `verify_tls` says.
http::Request tenant_get(std::string_view base, std::initializer_list<std::string_view> segments,
                         const std::string& x_scope_org_id, bool verify_tls, std::string_view service);

//! Whether a ssl_verify text turns certificate checks on: all but "false"
//! (any case, blanks ignored).
bool verify_from_text(std::string_view ssl_verify);

}  // namespace morvane::toolkit::grafana
