// kubectl's loopback proxy on its own: what it lets through to the cluster's
// server (directly or through the proxy the cluster is reached by), what it
// refuses, and which proxy of the environment it goes through.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/command/cluster_proxy.h"
#include "common/unique_fd.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace morvane::command {
namespace cluster_proxy_test {
namespace {

using testing::ScopedEnv;

// Sends `request` to the proxy at `url` and reads the answer to its end
// (every answer of the proxy closes its connection).
std::string ask(const std::string& url, const std::string& request) {
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "not sent";
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  return answer;
}

TEST(ClusterProxy, PassesOnlyTheClustersServerDirectlyOrThroughItsOwnProxy) {
  testing::TempDir dir("morvane-cluster-proxy");
  testing::FakeVendor cluster(dir.path(), Json{{"routes", {{"/version", {{"json", {{"major", "1"}}}}}}}});
  const auto origin = ServerOrigin::of(cluster.url("/api?x=1"));
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->text(), cluster.url());
  // The cluster's own proxy, standing in for a company's: a proxy of the
  // same kind.
  auto upstream_proxy = ClusterProxy::start(origin, std::nullopt);
  ASSERT_TRUE(upstream_proxy) << upstream_proxy.error();
  auto upstream = upstream_of((*upstream_proxy)->url());
  ASSERT_TRUE(upstream) << upstream.error();
  for (const bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "through the cluster's proxy" : "directly");
    auto proxy = ClusterProxy::start(origin, chained ? std::optional<UpstreamProxy>(*upstream) : std::nullopt);
    ASSERT_TRUE(proxy) << proxy.error();
    const std::string url = (*proxy)->url();
    const std::string host = "Host: " + origin->authority() + "\r\n";
    const std::string answer = ask(url, "GET " + cluster.url("/version") + " HTTP/1.1\r\n" + host +
                                            "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"major\":\"1\""), std::string::npos) << answer;

    struct Refused {
      std::string request;
      std::string origin;
    };
    const std::vector<Refused> refused = {
        {"GET http://127.0.0.1:1/version HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "http://127.0.0.1:1"},
        {"GET http://localhost:" + std::to_string(cluster.port()) + "/version HTTP/1.1\r\n\r\n",
         "http://localhost:" + std::to_string(cluster.port())},
        // A tunnel carries TLS: never to a plain-http cluster.
        {"CONNECT " + origin->authority() + " HTTP/1.1\r\n\r\n", "https://" + origin->authority()},
        {"CONNECT evil.example:443 HTTP/1.1\r\n\r\n", "https://evil.example:443"},
    };
    for (const auto& r : refused) {
      const std::string told = ask(url, r.request);
      EXPECT_EQ(told.rfind("HTTP/1.1 403", 0), 0u) << told;
    }
    std::vector<std::string> origins;
    for (const auto& r : refused) origins.push_back(r.origin);
    EXPECT_EQ((*proxy)->refused(), origins);
  }
  // What came to the cluster came as the cluster's own requests, once per
  // asking: nothing else reached it.
  EXPECT_EQ(cluster.requests().size(), 2u);
  EXPECT_TRUE((*upstream_proxy)->refused().empty());
}

TEST(ClusterProxy, TakesTheEnvironmentsProxyAsKubectlWould) {
  const auto remote = *ServerOrigin::of("https://api.cluster.example:6443/");
  const auto loopback = *ServerOrigin::of("https://127.0.0.1:6443");
  struct Case {
    std::string https_proxy;
    std::string no_proxy;
    const ServerOrigin* origin;
    std::string upstream;  // "host:port", empty for none, "!" for a failure
  };
  const std::vector<Case> cases = {
      {"", "", &remote, ""},
      {"http://proxy.corp:3128", "", &remote, "proxy.corp:3128"},
      {"proxy.corp", "", &remote, "proxy.corp:80"},
      {"http://proxy.corp:3128", "", &loopback, ""},
      {"http://proxy.corp:3128", "cluster.example", &remote, ""},
      {"http://proxy.corp:3128", ".example,other", &remote, ""},
      {"http://proxy.corp:3128", "api.cluster.example:443", &remote, "proxy.corp:3128"},
      {"http://proxy.corp:3128", "*", &remote, ""},
      {"socks5://proxy.corp:1080", "", &remote, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.https_proxy + " / " + c.no_proxy);
    ScopedEnv https("HTTPS_PROXY", c.https_proxy.empty() ? nullptr : c.https_proxy.c_str());
    ScopedEnv lower("https_proxy", nullptr);
    ScopedEnv no("NO_PROXY", c.no_proxy.empty() ? nullptr : c.no_proxy.c_str());
    ScopedEnv no_lower("no_proxy", nullptr);
    const auto found = environment_proxy(*c.origin);
    if (c.upstream == "!") {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found ? (*found)->host + ":" + std::to_string((*found)->port) : std::string(), c.upstream);
  }
}

}  // namespace
}  // namespace cluster_proxy_test
}  // namespace morvane::command
