// HTTPS against loopback fakes with certificates made at test time: verified
// by default, a test CA trusted only through the development hook, and
// verification off only when a call says so, with a warning.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "common/http/client.h"
#include "common/http/detail.h"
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

#ifdef MORVANE_DEVELOPMENT
// The hook hands each TLS set-up libcurl's default bundle, read once, in
// place of libcurl reading the file for every connection: the store must
// end up as libcurl would fill it, the bundle beside the test CA, and a
// call with a CA of its own trusts that CA instead of the bundle.
TEST_F(HttpTls, TheTestCaHookTrustsTheSystemBundleBesideTheTestCa) {
  ::setenv("MORVANE_TEST_CA_FILE", certificates_->ca_file().c_str(), 1);
  const char* bundle_path = detail::default_ca_path();
  ASSERT_NE(bundle_path, nullptr);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> read_by_libcurl(X509_STORE_new(), &X509_STORE_free);
  ASSERT_EQ(X509_STORE_load_file(read_by_libcurl.get(), bundle_path), 1);
  const int bundle_size = sk_X509_OBJECT_num(X509_STORE_get0_objects(read_by_libcurl.get()));
  ASSERT_GT(bundle_size, 0);

  struct Case {
    std::string name;
    bool own_ca;
    int trusted;
  };
  for (const auto& c : std::vector<Case>{{"default bundle", false, bundle_size + 1}, {"own CA", true, 1}}) {
    SCOPED_TRACE(c.name);
    detail::TestHooks hooks;
    hooks.own_ca = c.own_ca;
    ASSERT_TRUE(detail::prepare_test_ca(hooks));
    EXPECT_EQ(hooks.bundle != nullptr, !c.own_ca);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_EQ(detail::add_test_ca(nullptr, context.get(), &hooks), CURLE_OK);
    STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()));
    EXPECT_EQ(sk_X509_OBJECT_num(trusted), c.trusted);
    bool has_test_ca = false;
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
      const X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i));
      X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
      char name[256] = {};
      if (subject != nullptr) X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof(name));
      has_test_ca = has_test_ca || std::string(name) == "Morvane test CA";
    }
    EXPECT_TRUE(has_test_ca);
  }
}
#endif

}  // namespace
}  // namespace tls_test
}  // namespace morvane::http
