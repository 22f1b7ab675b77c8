// A Loki server reached directly: readiness and range queries, with the
// tenant in X-Scope-OrgID. Certificate checks stay on unless the
// connection's ssl_verify is "false" (any case).
#pragma once

#include <optional>
#include <string>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class GrafanaLokiApiProcessor : public Processor {
 public:
  //! The base address is protocol://host:port.
  GrafanaLokiApiProcessor(std::string host, std::string port, std::string protocol,
                          std::string x_scope_org_id = "anonymous", std::string ssl_verify = "true");

  //! GET /ready; true only on 200 "ready", else throws naming the status
  //! and what came instead (test_vendor_text), within kConnectionTestDeadline.
  bool test_connection() override;
  //! GET /loki/api/v1/query_range with query, start, end and limit; the JSON
  //! of a 200 holding data.result as a list; anything else throws
  //! ToolkitError naming the status and Loki's own words or what came.
  std::optional<Json> query(const std::string& query, const std::string& start, const std::string& end,
                            int64_t limit);

 private:
  http::Request request(std::initializer_list<std::string_view> segments) const;

  std::string base_;
  std::string x_scope_org_id_;
  bool verify_tls_ = true;
};

}  // namespace morvane::toolkit
