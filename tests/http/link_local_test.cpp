// Calls never reach link-local addresses or cloud metadata services, where a
// saved key would buy the machine's own cloud credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/scoped_env.h"

namespace morvane::http {
namespace link_local_test {
namespace {

TEST(HttpLinkLocal, MetadataAndLinkLocalHostsAreRefused) {
  const std::vector<std::string> refused = {
      "169.254.169.254", "169.254.0.1",          "[fe80::1]",         "fe80::1%eth0",
      "[febf::1]",       "[::ffff:169.254.169.254]", "[fd00:ec2::254]", "100.100.100.200",
      "metadata.google.internal", "METADATA.GOOGLE.INTERNAL.", "metadata", "instance-data",
  };
  for (const auto& host : refused) {
    const auto reason = refused_host_reason(host);
    ASSERT_TRUE(reason.has_value()) << host;
    EXPECT_NE(reason->find("MORVANE_ALLOW_LINK_LOCAL_HOSTS=1"), std::string::npos) << *reason;
  }
  EXPECT_EQ(*refused_host_reason("169.254.169.254"),
            "the address 169.254.169.254 is link-local or a cloud metadata service, which connectors may not reach "
            "(set MORVANE_ALLOW_LINK_LOCAL_HOSTS=1 to allow it)");
  for (const std::string host : {"127.0.0.1", "[::1]", "localhost", "10.0.0.1", "169.255.0.1", "169.253.255.255",
                                 "[fec0::1]", "[fd00:ec2::255]", "api.example.com", "metadata.example.com",
                                 "100.100.100.201"}) {
    EXPECT_FALSE(refused_host_reason(host).has_value()) << host;
  }
}

TEST(HttpLinkLocal, ACallToTheMetadataServiceFailsBeforeConnecting) {
  testing::ScopedEnv allow{kAllowLinkLocalVariable, nullptr};
  for (const char* address : {"http://169.254.169.254/latest/meta-data/iam/security-credentials/",
                              "http://metadata.google.internal/computeMetadata/v1/"}) {
    auto request = Request::get(Url::parse(address).value());
    request.headers.emplace_back("Authorization", "Bearer saved-key");
    request.connect_timeout = std::chrono::milliseconds(1);
    const auto answer = send(request);
    ASSERT_FALSE(answer) << address;
    EXPECT_EQ(answer.error().kind, ErrorKind::connect);
    EXPECT_NE(answer.error().text.find("which connectors may not reach"), std::string::npos) << answer.error().text;
    EXPECT_EQ(answer.error().text.find("saved-key"), std::string::npos);
  }
}

}  // namespace
}  // namespace link_local_test
}  // namespace morvane::http
