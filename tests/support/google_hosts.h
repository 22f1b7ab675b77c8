// Google's fixed hosts and a service-account key for tests that reach a fake
// at them through FixedHostVendor: the key's token address is the real
// sign-in host, which the fake answers with `token`.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/rsa_test_key.h"

namespace morvane::testing {

inline std::vector<std::string> google_hosts() {
  return {"oauth2.googleapis.com", "monitoring.googleapis.com", "logging.googleapis.com",
          "cloudfunctions.googleapis.com"};
}

//! A key of `project` whose private half is `key`'s, as its JSON text.
inline std::string google_service_account_json(const RsaTestKey& key, const std::string& project) {
  return Json{{"type", "service_account"},
              {"project_id", project},
              {"client_email", "reader@" + project + ".iam.gserviceaccount.com"},
              {"private_key", key.private_pem()},
              {"token_uri", "https://oauth2.googleapis.com/token"}}
      .dump();
}

//! `routes` with the sign-in host's token answer added.
inline Json with_google_token(Json routes, const std::string& token) {
  routes["POST /token"] = {{"json", {{"access_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}}}};
  return routes;
}

}  // namespace morvane::testing
