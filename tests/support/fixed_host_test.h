// A suite whose tests reach a loopback vendor fake at a vendor's fixed hosts
// (tests/support/fixed_host_vendor.h): one test CA per suite, made for
// `Hosts()`, and the HTTP client's test hooks required.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::testing {

template <std::vector<std::string> (*Hosts)()>
class FixedHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(Hosts()); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  }
  //! Starts the fake with `routes` (`more` adds to its script, say "sigv4"),
  //! or gives the running one those (FixedHostVendor::replace).
  void start_fake(const Json& routes, const Json& more = Json::object()) {
    if (fake_) {
      fake_->replace(routes, more);
    } else {
      fake_ = std::make_unique<FixedHostVendor>(*ca_, Hosts(), dir_.path(), routes, more);
    }
  }

  static inline TestCa* ca_ = nullptr;
  TempDir dir_{"morvane-fixed-host"};
  std::unique_ptr<FixedHostVendor> fake_;
};

}  // namespace morvane::testing
