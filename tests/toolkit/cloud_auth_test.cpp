// The Azure token source (renewal margin, form grant, failure texts without
// the secret) and the Kubernetes REST client (CA and client certificate as
// in-memory PEM, bearer token, paging, kubeconfig reading).
#include <gtest/gtest.h>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "common/storage/read_file.h"
#include "families/azure/azure_token.h"
#include "core/utils/auth/kubernetes_client.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"

namespace cloud_auth_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit::auth;
using morvane::testing::FakeVendor;
using morvane::testing::FixedHostVendor;
using morvane::testing::TempDir;
using morvane::testing::TestCa;
using std::chrono::seconds;

// The client secret. The grant body must carry it as written, and no failure text may contain it.
constexpr const char* kSecret = "s3cr3t~Value";
// The tenant is part of the token path, so the route the fake answers only matches a source built
// with "0f9a-tenant".
const std::string kTokenPath = "/0f9a-tenant/oauth2/v2.0/token";

class CloudAuthTest : public ::testing::Test {
 protected:
  // One CA for the whole suite, covering the login host. It is created before the first test and
  // deleted after the last, and pem() reads files from its directory.
  static void SetUpTestSuite() { ca_ = new TestCa({"login.microsoftonline.com"}); }
  static void TearDownTestSuite() { delete ca_; }

  // Reads a PEM file kept next to the CA file. A failed read throws with the reader's error, which
  // fails the calling test.
  static std::string pem(const char* name) {
    auto text = storage::read_file(ca_->ca_file().parent_path() / name);
    if (!text) throw std::runtime_error(text.error());
    return *text;
  }

  // inline static, so the suite set-up can assign it without a definition outside the class.
  static inline TestCa* ca_ = nullptr;
  // A fresh directory for each test, handed to the fakes.
  TempDir dir_{"morvane-cloud-auth"};
};

TEST_F(CloudAuthTest, AzureTokenIsRenewedWithinFiveMinutesOfExpiryAndReusedBefore) {
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  Json routes = Json::object();
  // The route answers in turn: first with expires_in as a number, then as the string "3600". Both
  // must be read as a lifetime of 3600 seconds.
  routes["POST " + kTokenPath] = Json::array({{{"json", {{"access_token", "tok-1"}, {"expires_in", 3600}}}},
                                              {{"json", {{"access_token", "tok-2"}, {"expires_in", "3600"}}}}});
  FixedHostVendor fake(*ca_, "login.microsoftonline.com", dir_.path(), routes);
  // The source reads time through the callback that returns `now`, so assigning to `now` moves its
  // clock without any waiting.
  const auto start = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  auto now = start;
  AzureTokenSource source("https://login.microsoftonline.com", "0f9a-tenant", "app-id", kSecret,
                          "https://management.azure.com/.default", {}, [&] { return now; });

  EXPECT_EQ(source.access_token().value(), "tok-1");
  // 3600 − 301 = 3299 s after issue leaves 301 s, more than the 300 s margin. The cached tok-1 is
  // returned and no request is sent.
  now = start + seconds(3600 - 301);  // 301 s left: reused
  EXPECT_EQ(source.access_token().value(), "tok-1");
  EXPECT_EQ(fake.requests().size(), 1u);
  // 3600 − 299 leaves 299 s, inside the 300 s margin, so a second grant is requested and the
  // fake's second answer, tok-2, is returned.
  now = start + seconds(3600 - 299);  // 299 s left: renewed
  EXPECT_EQ(source.access_token().value(), "tok-2");
  ASSERT_EQ(fake.requests().size(), 2u);

  // The first recorded request is the grant. In the body, the scope's ':' and '/' are
  // percent-encoded as %3A and %2F.
  const Json grant = fake.requests()[0];
  EXPECT_EQ(grant["headers"]["content-type"], "application/x-www-form-urlencoded");
  const std::string body = grant["body"];
  for (const char* field : {"grant_type=client_credentials", "client_id=app-id", "client_secret=s3cr3t~Value",
                            "scope=https%3A%2F%2Fmanagement.azure.com%2F.default"}) {
    EXPECT_NE(body.find(field), std::string::npos) << field << " in " << body;
  }
}

TEST_F(CloudAuthTest, AzureTokenFailuresSayWhyWithoutTheSecret) {
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  Json routes = Json::object();
  // Five answers taken in turn, one per access_token call below: a 401 with an error_description,
  // a 500 with plain text, a 200 JSON without a token, a 200 HTML page, and truncated JSON.
  routes["POST " + kTokenPath] = Json::array(
      {{{"status", 401}, {"json", {{"error", "invalid_client"}, {"error_description", "AADSTS7000215: bad secret"}}}},
       {{"status", 500}, {"body", "upstream broke"}},
       {{"json", {{"token_type", "Bearer"}}}},
       {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<html><title>Sign in to your account</title></html>"}},
       {{"body", "{\"access_token\": \"eyJ0eXAi.cut"}}});
  FixedHostVendor fake(*ca_, "login.microsoftonline.com", dir_.path(), routes);
  AzureTokenSource resource_manager("https://login.microsoftonline.com", "0f9a-tenant", "app-id", kSecret,
                                    "https://management.azure.com/.default");
  // The sixth argument names the token in failure texts; without it the texts say "access token".
  AzureTokenSource log_analytics("https://login.microsoftonline.com", "0f9a-tenant", "app-id", kSecret,
                                 "https://api.loganalytics.io/.default", "Log Analytics");
  // A braced initialiser list is evaluated left to right, so the calls run in the listed order and
  // each takes the next queued answer. The 401 is reduced to its error_description. The 500 names
  // the host, the status and the body. The HTML page is reduced to its title.
  const std::vector<std::pair<Result<std::string>, std::string>> cases = {
      {resource_manager.access_token(), "Failed to obtain access token: AADSTS7000215: bad secret"},
      {log_analytics.access_token(), "Failed to obtain Log Analytics token: login.microsoftonline.com answered 500: upstream broke"},
      {resource_manager.access_token(),
       "Failed to obtain access token: login.microsoftonline.com answered 200 with a body that is not a token: "
       "{\"token_type\":\"Bearer\"}"},
      {resource_manager.access_token(),
       "Failed to obtain access token: login.microsoftonline.com answered 200 with an HTML page, not a token: "
       "Sign in to your account"},
      // Broken JSON that names a token is never quoted.
      {resource_manager.access_token(), "Failed to obtain access token: the answer holds no access_token"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
  }
  // Port 1 on loopback has nothing to answer it. The text must start with the network-error prefix
  // that names the token, and must not hold the secret.
  AzureTokenSource unreachable("https://127.0.0.1:1", "0f9a-tenant", "app-id", kSecret, "x", "Log Analytics");
  const auto network = unreachable.access_token();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().rfind("Network error during Log Analytics token acquisition: ", 0), 0u) << network.error();
  EXPECT_EQ(network.error().find(kSecret), std::string::npos);
}

TEST_F(CloudAuthTest, KubernetesListingsUseInMemoryCertificatesAndFollowContinue) {
  Json routes = Json::object();
  // The first page names the continue token "c/1". The second has no continue token, so the
  // listing stops after two requests.
  routes["GET /apis/apps/v1/namespaces/web/deployments"] = Json::array(
      {{{"json", Json::parse(R"({"items": [{"metadata": {"name": "api"}}], "metadata": {"continue": "c/1"}})")}},
       {{"json", Json::parse(R"({"items": [{"metadata": {"name": "worker"}}], "metadata": {}})")}}});
  // client_ca is set to the suite CA, so the fake cluster expects a client certificate signed by
  // it.
  Json tls = ca_->tls();
  tls["client_ca"] = ca_->ca_file().string();
  FakeVendor cluster(dir_.path(), {{"tls", tls}, {"routes", routes}});

  // Every certificate and key is handed over as in-memory PEM text, with no bearer token.
  KubernetesCredentials credentials{.server = cluster.url("", "https"),
                                    .ca_pem = pem("ca.pem"),
                                    .bearer_token = {},
                                    .client_certificate_pem = pem("client.pem"),
                                    .client_key_pem = pem("client.key")};
  // The path is given as segments, and the items of all pages come back as one list.
  const auto items = KubernetesRestClient(credentials).list({"apis", "apps", "v1", "namespaces", "web", "deployments"});
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1]["metadata"]["name"], "worker");
  const auto requests = cluster.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The fake records the presenting client as morvane-test-client, which shows the in-memory
  // client certificate was sent.
  EXPECT_EQ(requests[0]["client"], "morvane-test-client");
  // The second request carries the continue token, with its '/' percent-encoded as %2F.
  EXPECT_NE(requests[1]["url"].get<std::string>().find("continue=c%2F1"), std::string::npos);

  // Without the client certificate the cluster refuses the handshake; a CA
  // that did not sign the server is not trusted.
  KubernetesCredentials no_certificate = credentials;
  no_certificate.client_certificate_pem.clear();
  no_certificate.client_key_pem.clear();
  // A bearer token replaces the certificate. The cluster still refuses, and the error must not
  // quote the token.
  no_certificate.bearer_token = "bearer-7781";
  const auto refused = KubernetesRestClient(no_certificate).list({"api", "v1", "namespaces"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("bearer-7781"), std::string::npos);
  KubernetesCredentials foreign_ca = credentials;
  // A CA that did not sign the server's certificate, so verification of the server fails.
  foreign_ca.ca_pem = pem("self-signed.pem");
  EXPECT_FALSE(KubernetesRestClient(foreign_ca).list({"api", "v1", "namespaces"}));
}

TEST_F(CloudAuthTest, KubeconfigGivesTheCurrentContextsCredentialsAndRefusesFilesAndPlugins) {
  // The data fields are base64 of short known texts, so the decoded PEM fields can be compared
  // with those texts directly.
  const std::string ca = base64_encode("CA-PEM"), cert = base64_encode("CERT-PEM"), key = base64_encode("KEY-PEM");
  // Builds a kubeconfig with two contexts. current-context "admin" selects cluster "aks" and user
  // "admin". The "other" context names entries that do not exist.
  auto kubeconfig = [&](const std::string& cluster, const std::string& user) {
    return "apiVersion: v1\ncurrent-context: admin\n"
           "contexts:\n- name: other\n  context: {cluster: none, user: none}\n"
           "- name: admin\n  context: {cluster: aks, user: admin}\n"
           "clusters:\n- name: aks\n  cluster:\n" + cluster +
           "users:\n- name: admin\n  user:\n" + user;
  };
  const std::string good_cluster = "    server: https://aks-1.hcp.westeurope.azmk8s.io:443\n"
                                   "    certificate-authority-data: " + ca + "\n";
  const std::string good_user = "    client-certificate-data: " + cert + "\n    client-key-data: " + key + "\n";
  const auto parsed = credentials_from_kubeconfig(kubeconfig(good_cluster, good_user));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->server, "https://aks-1.hcp.westeurope.azmk8s.io:443");
  EXPECT_EQ(parsed->ca_pem, "CA-PEM");
  EXPECT_EQ(parsed->client_certificate_pem, "CERT-PEM");
  EXPECT_EQ(parsed->client_key_pem, "KEY-PEM");

  // Each row pairs a kubeconfig with a fragment its error must hold: a certificate given as a file
  // path, an exec plugin, a plain-http server, a key with neither a token nor a certificate, key
  // data that is not base64, and a current context with no entry.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {kubeconfig(good_cluster, "    client-certificate: /etc/cert.pem\n    client-key-data: " + key + "\n"),
       "client-certificate"},
      {kubeconfig(good_cluster, "    exec: {command: az}\n"), "exec"},
      {kubeconfig("    server: http://aks-1:80\n", "    token: abc\n"), "https"},
      {kubeconfig(good_cluster, "    client-key-data: " + key + "\n"), "neither a token"},
      {kubeconfig(good_cluster, "    token: abc\n    client-key-data: '%%%'\n"), "base64"},
      {"current-context: missing\n", "no current context"},
  };
  for (const auto& [text, reason] : refused) {
    const auto result = credentials_from_kubeconfig(text);
    ASSERT_FALSE(result) << reason;
    EXPECT_NE(result.error().find(reason), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace cloud_auth_test
