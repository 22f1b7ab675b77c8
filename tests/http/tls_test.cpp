// HTTPS against loopback fakes with certificates made at test time: verified
// by default, a test CA trusted only through the development hook, and
// verification off only when a call says so, with a warning.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "common/http/client.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

#ifndef MORVANE_MAKE_TEST_CA
#error "MORVANE_MAKE_TEST_CA must name tests/fakes/make_test_ca.sh"
#endif

namespace morvane::http {
namespace tls_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TestCa;
using morvane::testing::TempDir;

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCa; }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    set_log_sink(nullptr);
    ::unsetenv("MORVANE_TEST_CA_FILE");
    ::unsetenv("MORVANE_TEST_CONNECT_TO");
  }

  Json script(const std::string& certificate) {
    return {{"tls", certificates_->tls(certificate)},
            {"routes", {{"/hello", {{"body", "{\"hello\":\"tls\"}"}}}}}};
  }
  Request hello(const FakeVendor& fake) { return Request::get(*Url::parse(fake.url("/hello", "https"))); }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  static inline TestCa* certificates_ = nullptr;
  TempDir dir_{"morvane-http-tls"};
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(HttpTls, UnknownCertificatesAreRefusedByDefault) {
  for (const char* certificate : {"self-signed", "server"}) {
    FakeVendor fake(dir_.path(), script(certificate));
    auto answer = fetch_json(hello(fake));
    ASSERT_FALSE(answer) << certificate;
    EXPECT_EQ(answer.error().kind, ErrorKind::tls) << answer.error().text;
    EXPECT_TRUE(answer.error().text.starts_with("GET 127.0.0.1:" + std::to_string(fake.port()) + "/hello: "))
        << answer.error().text;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpTls, VerificationOffIsAcceptedWithOneWarningPerCall) {
  FakeVendor fake(dir_.path(), script("self-signed"));
  Request request = hello(fake);
  request.verify_tls = false;
  auto answer = fetch_json(request);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["hello"], "tls");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("warning: TLS verification is off for GET 127.0.0.1:"), std::string::npos) << lines[0];
  // The next call verifies again: an unverified connection is not reused for it.
  auto verified = fetch_json(hello(fake));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind, ErrorKind::tls);
}

TEST_F(HttpTls, TheTestCaAndConnectToHooksReachAFixedVendorHostOnLoopback) {
  if (!test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  FakeVendor fake(dir_.path(), script("server"));
  ::setenv("MORVANE_TEST_CA_FILE", certificates_->ca_file().c_str(), 1);
  auto answer = fetch_json(hello(fake));
  ASSERT_TRUE(answer) << answer.error().text;

  // A fixed vendor host, its certificate checked against its own name.
  const std::string port = std::to_string(fake.port());
  ::setenv("MORVANE_TEST_CONNECT_TO", ("vendor.test:443:127.0.0.1:" + port).c_str(), 1);
  answer = fetch_json(Request::get(*Url::parse("https://vendor.test/hello")));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["hello"], "tls");
  EXPECT_TRUE(log().empty());

  // Connect-to entries may lead to 127.0.0.1 only.
  ::setenv("MORVANE_TEST_CONNECT_TO", ("vendor.test:443:10.0.0.1:" + port).c_str(), 1);
  Request elsewhere = Request::get(*Url::parse("https://vendor.test/hello"));
  elsewhere.connect_timeout = std::chrono::milliseconds(2000);
  EXPECT_FALSE(fetch_json(elsewhere));
  ASSERT_FALSE(log().empty());
  EXPECT_NE(log()[0].find("must lead to 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace tls_test
}  // namespace morvane::http
