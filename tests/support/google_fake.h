// The loopback vendor fake at Google's fixed hosts, for tests of the Google
// family: one test CA and one service-account key per suite, whose token
// address is the real sign-in host, answered by the fake with a token.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/rsa_test_key.h"

namespace morvane::testing {

inline std::vector<std::string> google_hosts() {
  return {"oauth2.googleapis.com",     "monitoring.googleapis.com",   "logging.googleapis.com",
          "cloudfunctions.googleapis.com", "bigquery.googleapis.com", "compute.googleapis.com",
          "storage.googleapis.com",    "sqladmin.googleapis.com",     "redis.googleapis.com",
          "run.googleapis.com",        "pubsub.googleapis.com",       "secretmanager.googleapis.com",
          "iam.googleapis.com",        "container.googleapis.com",    "www.googleapis.com",
          "sheets.googleapis.com"};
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

//! A suite whose tests start the fake with their routes (the token route
//! added) and sign in with `service_account_json()`.
class GoogleFakeTest : public FixedHostTest<google_hosts> {
 protected:
  static constexpr const char* kProject = "acme-ops";
  static constexpr const char* kToken = "ya29.test-token";

  static void SetUpTestSuite() {
    FixedHostTest::SetUpTestSuite();
    key_ = new RsaTestKey();
  }
  static void TearDownTestSuite() {
    FixedHostTest::TearDownTestSuite();
    delete key_;
    key_ = nullptr;
  }
  void start(Json routes) {
    routes["POST /token"] = {{"json", {{"access_token", kToken}, {"expires_in", 3600}, {"token_type", "Bearer"}}}};
    start_fake(routes);
  }
  static std::string service_account_json(const std::string& project = kProject) {
    return google_service_account_json(*key_, project);
  }
  //! The bodies of the requests sent to `path` (without a query), parsed.
  std::vector<Json> bodies(std::string_view path) const {
    std::vector<Json> found;
    for (const auto& request : fake_->requests()) {
      if (request["url"] == path) found.push_back(Json::parse(request["body"].get<std::string>()));
    }
    return found;
  }

  static inline RsaTestKey* key_ = nullptr;
};

}  // namespace morvane::testing
