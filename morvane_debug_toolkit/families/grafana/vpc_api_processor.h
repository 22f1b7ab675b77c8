// The relay through the in-network agent proxy: calls to a service inside the
// user's network (only Grafana so far) go to the proxy, which makes them
// there. The proxy's host is the connector's; there is no built-in one.
#pragma once

#include <chrono>
#include <string>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"
#include "core/protos/base.pb.h"

namespace morvane::toolkit {

class VpcApiProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  //! `agent_proxy_host` as configured ("proxy.internal:8080" is https).
  VpcApiProcessor(std::string agent_proxy_api_key, std::string agent_proxy_host, core::protos::Source parent_source);

  //! For GRAFANA_VPC only (else "Parent source NAME not supported"): asks
  //! the proxy for Grafana's data sources; true on 200, else throws "Failed
  //! to connect with NAME. Status Code: N. Response Text: ...".
  bool test_connection() override;
  //! GET `path` of Grafana through the proxy: the JSON answer of a 200, else
  //! throws "Failed to connect with Grafana. Status Code: N. Response Text:
  //! ...".
  Json v1_api_grafana(const std::string& path);

 private:
  //! POST <host>/proxy/v1/api/grafana with the form {method "GET", path}.
  http::Response relay_grafana_get(const std::string& path) const;

  std::string api_key_;
  std::string host_;
  core::protos::Source parent_source_;
};

}  // namespace morvane::toolkit
