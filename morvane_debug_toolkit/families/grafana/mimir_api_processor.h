// A Mimir server reached directly: its configuration (the connection test),
// range queries and the label calls, with the tenant in X-Scope-OrgID.
#pragma once

#include <optional>
#include <string>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class MimirApiProcessor : public Processor {
 public:
  //! A host without scheme is https.
  MimirApiProcessor(std::string mimir_host, std::string x_scope_org_id = "anonymous",
                    std::string ssl_verify = "true");

  //! GET /config; true on 200 with the configuration's text (not a page, not
  //! empty), else throws naming the status and what came instead, within
  //! kConnectionTestDeadline.
  bool test_connection() override;
  //! GET /prometheus/api/v1/query_range; the JSON on 200; a failed
  //! read (here and below) throws ToolkitError naming the status and Mimir's words.
  std::optional<Json> fetch_promql_metric_timeseries(const std::string& query, const std::string& start,
                                                     const std::string& end, const std::string& step);
  //! The label calls through /api/datasources/proxy/uid/UID on the Mimir host.
  std::optional<Json> fetch_promql_metric_labels(const std::string& datasource_uid);
  std::optional<Json> fetch_promql_metric_label_values(const std::string& datasource_uid, const std::string& label);

 private:
  http::Request request(std::initializer_list<std::string_view> segments) const;

  std::string host_;
  std::string x_scope_org_id_;
  bool verify_tls_ = true;
};

}  // namespace morvane::toolkit
