// A CLOUDWATCH or EKS connector as the credential conversion makes it: an
// access key pair, a region and, when given, an assumed-role ARN; and the
// fields of a query-protocol request as the fake received them.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "common/http/url.h"
#include "core/framework/source_manager.h"

namespace morvane::testing {

inline toolkit::Connector aws_test_connector(core::protos::Source type, const std::string& access_key,
                                             const std::string& secret_key, const std::string& region,
                                             const std::string& assumed_role = {}) {
  toolkit::Connector connector;
  connector.set_type(type);
  connector.mutable_name()->set_value(type == core::protos::EKS ? "eks" : "aws");
  for (const auto& [key_type, value] : {std::pair{core::protos::AWS_ACCESS_KEY, access_key},
                                        std::pair{core::protos::AWS_SECRET_KEY, secret_key},
                                        std::pair{core::protos::AWS_REGION, region},
                                        std::pair{core::protos::AWS_ASSUMED_ROLE_ARN, assumed_role}}) {
    if (value.empty()) continue;
    auto* entry = connector.add_keys();
    entry->set_key_type(key_type);
    entry->mutable_key()->set_value(value);
  }
  return connector;
}

//! A query-protocol form body's fields, decoded.
inline std::map<std::string, std::string> aws_form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(start, amp - start);
    const size_t equals = pair.find('=');
    fields[http::percent_decode(pair.substr(0, equals), true)] = http::percent_decode(pair.substr(equals + 1), true);
    start = amp + 1;
  }
  return fields;
}

}  // namespace morvane::testing
