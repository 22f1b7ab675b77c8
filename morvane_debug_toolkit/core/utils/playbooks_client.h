// The client of the product's hosted asset service. There is no built-in
// host: a client needs a token and a host, given or from the toolkit's
// settings, and the worker sets neither, so every use fails with "API token
// and API host must be provided".
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace morvane::toolkit {

class PrototypeClient {
 public:
  //! Defaults: in production mode the local service on port 8080 with the
  //! master assets token; otherwise the cloud API token and no host. Throws
  //! "API token and API host must be provided" when either is missing.
  explicit PrototypeClient(std::optional<std::string> api_token = std::nullopt,
                           std::optional<std::string> api_host = std::nullopt);

  //! Every page of the kind's assets, merged into one account asset
  //! collection: {member: {"assets": [...]}} (member per connector kind).
  //! Throws "Failed to get connector assets: " + cause.
  Json get_connector_assets(const std::string& connector_type, const std::string& connector_id,
                            const std::string& asset_type, const std::optional<Json>& filters = std::nullopt,
                            std::optional<int> page_size = std::nullopt) const;

 private:
  std::string token_;
  std::string host_;
};

}  // namespace morvane::toolkit
