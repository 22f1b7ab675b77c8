// The connection tests of API connectors through the worker's dispatcher:
// a family's own test through the toolkit (Grafana on a loopback fake), the
// GitHub test on the fixed API host (the HTTP client's test hooks), and the
// replies' shapes and failure texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/azure_hosts.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dispatcher.h"

namespace morvane::worker {
namespace source_connection_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::FixedHostTest;
using morvane::testing::TempDir;

constexpr std::string_view kGrafanaKey = "glsa_grafana_key_never_shown";
constexpr std::string_view kGithubToken = "ghp_connection_token_never_shown";
constexpr std::string_view kAzureSecret = "Qx8~azure-secret-never-shown";
constexpr std::string_view kIncidentKey = "incident-key-never-shown-4d2";

template <typename Base>
class ConnectionCalls : public Base, protected worker::testing::DispatcherCalls {
 protected:
  void TearDown() override {
    const std::string log = test_.log_file.content();
    for (auto secret : {kGrafanaKey, kGithubToken, kAzureSecret, kIncidentKey}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
    Base::TearDown();
  }
};

using SourceConnection = ConnectionCalls<::testing::Test>;

// A vendor that echoes the key it was given in its error: the reply shows
// the error with the key masked.
TEST_F(SourceConnection, AKeyTheVendorEchoesIsMaskedInTheReply) {
  TempDir dir("morvane-grafana-echo");
  const std::string key = "grafana-saved-key-0042";
  FakeVendor grafana(dir.path(), OrderedJson{{"routes",
                                       {{"GET /api/datasources",
                                         {{"status", 401}, {"json", {{"message", "invalid API key " + key}}}}}}}});
  const OrderedJson entry = {{"type", "GRAFANA"}, {"grafana_host", grafana.url()}, {"grafana_api_key", key},
                             {"ssl_verify", "true"}};
  const OrderedJson failed = call("test_connection", {{"source", "grafana"}, {"credentials", entry}});
  EXPECT_EQ(failed["connected"], false);
  const std::string error = failed["error"].get<std::string>();
  EXPECT_EQ(error.find(key), std::string::npos) << error;
  EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
}

TEST_F(SourceConnection, GrafanaTestedThroughItsFamilyInlineOrFromTheFile) {
  TempDir dir("morvane-grafana-test");
  FakeVendor grafana(dir.path(), OrderedJson{{"routes",
                                       {{"GET /good/api/datasources", {{"json", OrderedJson::array()}}},
                                        {"GET /bad/api/datasources", {{"status", 401}, {"json", {{"message", "invalid API key"}}}}}}}});
  const auto entry = [&](const std::string& prefix) {
    return OrderedJson{{"type", "GRAFANA"}, {"grafana_host", grafana.url(prefix)}, {"grafana_api_key", kGrafanaKey},
                {"ssl_verify", "true"}};
  };
  EXPECT_EQ(call("test_connection", {{"source", "grafana"}, {"credentials", entry("/good")}}),
            (OrderedJson{{"connected", true}, {"source", "grafana"}}));
  const OrderedJson failed = call("test_connection_working", {{"source", "grafana"}, {"credentials", entry("/bad")}});
  EXPECT_EQ(failed["connected"], false);
  EXPECT_EQ(failed["method"], "direct_source_manager");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());

  // The file-only branch, and the file's entries one by one: one failing or
  // unknown connector does not hide the others.
  test_.context.credentials.set(std::make_shared<const OrderedJson>(
      OrderedJson{{"grafana", entry("/good")}, {"nowhere", {{"type", "NOT_A_KIND"}}}, {"aws", {{"type", "AWS"}}}}));
  EXPECT_EQ(call("test_grafana_connection"), (OrderedJson{{"connected", true}, {"source", "grafana"}}));
  EXPECT_EQ(call("test_sentry_connection"), (OrderedJson{{"connected", false}, {"source", "sentry"}}));
  EXPECT_EQ(call("test_all_connections"),
            (OrderedJson{{"results", {{"grafana", true}, {"nowhere", false}, {"aws", false}}}}));
}

TEST_F(SourceConnection, RequestsThatCannotBeTestedFail) {
  EXPECT_EQ(failure_of("test_connection"), "Missing 'source' parameter");
  EXPECT_EQ(failure_of("test_connection", {{"source", ""}}), "Missing 'source' parameter");
  for (const char* method : {"test_connection", "test_grafana_connection", "test_all_connections",
                             "test_postgres_connection", "test_github_connection", "test_aws_connection"}) {
    EXPECT_EQ(failure_of(method, {{"source", "grafana"}}), "Credentials not loaded") << method;
  }
}

// The cloud ids as the file keeps them: Azure's entry reaches its family's
// own test through the toolkit's managers; the "aws" and "gcp" entries have
// their command-line tests, and the toolkit has no kind of their names.
class CloudConnection : public ConnectionCalls<FixedHostTest<morvane::testing::azure_hosts>> {};

TEST_F(CloudConnection, AzureIsTestedThroughItsFamilyAndTheCommandLineKindsAreNot) {
  const OrderedJson azure{{"type", "AZURE"}, {"subscription_id", "sub-1"}, {"tenant_id", "tenant-1"},
                   {"client_id", "app-1"}, {"client_secret", std::string(kAzureSecret)}};
  const std::string workspaces = "GET /subscriptions/sub-1/providers/Microsoft.OperationalInsights/workspaces";
  const OrderedJson token{{"json", {{"access_token", "tok"}, {"expires_in", 3600}}}};
  struct Case {
    std::string source;
    OrderedJson entry;
    OrderedJson listing;
    OrderedJson reply;
  };
  const Case cases[] = {
      {"azure", azure, {{"json", {{"value", {{{"id", "/w/1"}, {"name", "logs"}}}}}}},
       {{"connected", true}, {"source", "azure"}}},
      {"azure", azure, {{"json", {{"value", OrderedJson::array()}}}},
       {{"connected", false}, {"source", "azure"}, {"error", "Azure Connection Error:: No Workspaces Found"}}},
      {"aws", {{"type", "AWS"}, {"access_key", "AKID"}, {"secret_key", "aws-secret"}, {"region", "eu-west-1"}},
       OrderedJson::object(),
       {{"connected", false}, {"source", "aws"}, {"error", "Invalid type in credential yaml for connector: aws"}}},
      {"gcp", {{"type", "GCP"}, {"project_id", "acme-ops"}, {"service_account_json", "{}"}}, OrderedJson::object(),
       {{"connected", false}, {"source", "gcp"}, {"error", "Invalid type in credential yaml for connector: gcp"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.listing.dump());
    OrderedJson routes{{"POST /tenant-1/oauth2/v2.0/token", token}};
    if (!c.listing.empty()) routes[workspaces] = c.listing;
    start_fake(routes);
    const size_t earlier = fake_->requests().size();  // the fakes of one test share their folder
    EXPECT_EQ(call("test_connection", {{"source", c.source}, {"credentials", c.entry}}), c.reply);
    if (c.listing.empty()) {
      EXPECT_EQ(fake_->requests().size(), earlier);
    }
  }
}

// The deployment families' entries as the credentials file keeps them: each
// tested against its server, a refused key told in the server's words, and
// no key in the reply or the worker's log.
constexpr std::string_view kArgoToken = "eyJhbGciOi.argocd-connection-token-never-shown";
constexpr std::string_view kJenkinsToken = "11jenkins-connection-token-never-shown";
constexpr std::string_view kRenderKey = "rnd_render-connection-key-never-shown";

TEST_F(SourceConnection, ArgoCDAndJenkinsEntriesAreTestedAgainstTheirServers) {
  TempDir dir("morvane-deploy-test");
  FakeVendor server(dir.path(),
                    OrderedJson{{"routes",
                          {{"GET /good/api/v1/projects", {{"json", {{"items", OrderedJson::array()}}}}},
                           {"GET /bad/api/v1/projects",
                            {{"status", 401}, {"json", {{"error", "invalid session: token is expired"}}}}},
                           {"GET /good/api/json", {{"json", {{"_class", "hudson.model.Hudson"}}}}},
                           {"GET /bad/api/json",
                            {{"status", 401}, {"json", {{"message", "Invalid password/token for user: ops"}}}}}}}});
  const auto argocd = [&](const std::string& prefix) {
    return OrderedJson{{"type", "ARGOCD"}, {"argocd_server", server.url(prefix)}, {"argocd_token", kArgoToken}};
  };
  const auto jenkins = [&](const std::string& prefix) {
    return OrderedJson{{"type", "JENKINS"}, {"url", server.url(prefix)}, {"username", "ops"}, {"api_token", kJenkinsToken}};
  };
  struct Case {
    std::string source;
    OrderedJson entry;
    OrderedJson reply;
  };
  const Case cases[] = {
      {"argocd", argocd("/good"), {{"connected", true}, {"source", "argocd"}}},
      {"argocd", argocd("/bad"),
       {{"connected", false}, {"source", "argocd"},
        {"error", "Connection failed: ArgoCD answered 401: invalid session: token is expired"}}},
      {"jenkins", jenkins("/good"), {{"connected", true}, {"source", "jenkins"}}},
      {"jenkins", jenkins("/bad"),
       {{"connected", false}, {"source", "jenkins"},
        {"error", "Jenkins answered 401: Invalid password/token for user: ops"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    const OrderedJson reply = call("test_connection", {{"source", c.source}, {"credentials", c.entry}});
    EXPECT_EQ(reply, c.reply);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + std::string(kArgoToken));
  const std::string log = test_.log_file.content();
  for (auto secret : {kArgoToken, kJenkinsToken}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

std::vector<std::string> render_hosts() { return {"api.render.com"}; }

class RenderConnection : public ConnectionCalls<FixedHostTest<render_hosts>> {};

TEST_F(RenderConnection, AnEntryIsTestedAtTheVendorsHost) {
  const OrderedJson entry{{"type", "RENDER"}, {"api_key", kRenderKey}};
  start_fake({{"GET /v1/services", {{{"json", OrderedJson::array()}}, {{"status", 401}, {"json", {{"message", "unauthorized"}}}}}}});
  EXPECT_EQ(call("test_connection", {{"source", "render"}, {"credentials", entry}}),
            (OrderedJson{{"connected", true}, {"source", "render"}}));
  EXPECT_EQ(call("test_connection", {{"source", "render"}, {"credentials", entry}}),
            (OrderedJson{{"connected", false},
                         {"source", "render"},
                         {"error", "Render API connection failed: Invalid API key (Render answered 401: unauthorized)"}}));
  EXPECT_EQ(fake_->requests().at(0)["headers"]["authorization"], "Bearer " + std::string(kRenderKey));
  EXPECT_EQ(call("test_connection", {{"source", "render"}, {"credentials", {{"type", "RENDER"}}}})["error"],
            "Api key not found in credential yaml for render source in connector: render");
  EXPECT_EQ(test_.log_file.content().find(kRenderKey), std::string::npos);
}

std::vector<std::string> github_hosts() { return {"api.github.com"}; }

class GithubConnection : public ConnectionCalls<FixedHostTest<github_hosts>> {
 protected:
  OrderedJson test(const OrderedJson& routes, const std::string& org) {
    start_fake(routes);
    return call("test_github_connection", {{"credentials", {{"token", kGithubToken}, {"org", org}}}});
  }
};

TEST_F(GithubConnection, UserThenOrganisation) {
  const OrderedJson user{{"json", {{"login", "octo"}}}};
  struct Case {
    OrderedJson routes;
    std::string org;
    OrderedJson reply;
  };
  const Case cases[] = {
      {{{"GET /user", user}, {"GET /orgs/acme-inc", {{"json", {{"login", "Acme-Inc"}}}}}},
       "acme-inc",
       {{"connected", true}, {"username", "octo"}, {"org", "Acme-Inc"}, {"source", "github"}}},
      {{{"GET /user", {{"status", 401}, {"json", {{"message", "Bad credentials"}}}}}},
       "acme",
       {{"connected", false}, {"error", "Invalid GitHub token (GitHub answered 401: Bad credentials)"}, {"source", "github"}}},
      {{{"GET /user", {{"status", 500}, {"body", "boom"}}}},
       "acme",
       {{"connected", false}, {"error", "GitHub API error: GitHub answered 500: boom"}, {"source", "github"}}},
      {{{"GET /user", user}},
       "ghost",
       {{"connected", false}, {"error", "Organization 'ghost' not found or not accessible (GitHub answered 404: no such route)"}, {"source", "github"}}},
      {{{"GET /user", user}, {"GET /orgs/acme", {{"status", 403}, {"json", OrderedJson::object()}}}},
       "acme",
       {{"connected", false}, {"error", "Cannot access org 'acme': GitHub answered 403"}, {"source", "github"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org + " " + c.routes.dump());
    EXPECT_EQ(test(c.routes, c.org), c.reply);
    const auto requests = fake_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front()["headers"]["authorization"], "token " + std::string(kGithubToken));
    EXPECT_EQ(requests.front()["headers"]["accept"], "application/vnd.github.v3+json");
  }
}

TEST_F(GithubConnection, AnOrganisationOutsideTheNameRuleIsNeverRequested) {
  for (const char* org : {"a/../b", "..", "acme?x=1", "acme org"}) {
    SCOPED_TRACE(org);
    const OrderedJson reply = test(OrderedJson{{"GET /user", {{"json", {{"login", "octo"}}}}}}, org);
    EXPECT_EQ(reply["connected"], false);
    EXPECT_EQ(reply["error"], "Invalid GitHub organization name: use letters, digits and '-' only");
    EXPECT_TRUE(fake_->requests().empty());
  }
  EXPECT_EQ(call("test_github_connection", {{"credentials", {{"token", ""}, {"org", "acme"}}}})["error"],
            "GitHub token not provided");
  EXPECT_EQ(call("test_github_connection", {{"credentials", {{"token", "t"}}}})["error"],
            "GitHub organization not provided");
}

std::vector<std::string> incident_hosts() {
  return {"api.pagerduty.com", "api.rootly.com", "www.zenduty.com", "api.opsgenie.com"};
}

class IncidentConnection : public ConnectionCalls<FixedHostTest<incident_hosts>> {};

// A credentials-file entry of each incident service, tested as the
// connection page does: a key the vendor takes connects; a key it refuses
// fails with the vendor's own words, and the key is in no reply or log line.
TEST_F(IncidentConnection, EachServiceIsTestedWithItsOwnCall) {
  struct Case {
    std::string source, type, route;
    OrderedJson accepted;
    OrderedJson refused;
    std::string words;
  };
  const Case cases[] = {
      {"pagerduty", "PAGER_DUTY", "GET /users", {{"users", OrderedJson::array()}},
       {{"error", {{"message", "Invalid Token"}}}}, "Invalid Token"},
      {"rootly", "ROOTLY", "GET /v1/users/me", {{"data", {{"id", "u1"}}}},
       {{"errors", {{{"title", "Unauthorized"}}}}}, "Unauthorized"},
      {"zenduty", "ZENDUTY", "GET /api/account/members", OrderedJson::array({{{"unique_id", "m1"}}}),
       {{"detail", "Invalid token."}}, "Invalid token."},
      {"opsgenie", "OPS_GENIE", "GET /v2/escalations", {{"data", OrderedJson::array()}},
       {{"message", "Could not authenticate"}}, "Could not authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const OrderedJson entry{{"type", c.type}, {"api_key", std::string(kIncidentKey)}};
    start_fake({{c.route, {{"json", c.accepted}}}});
    EXPECT_EQ(call("test_connection", {{"source", c.source}, {"credentials", entry}}),
              (OrderedJson{{"connected", true}, {"source", c.source}}));
    const auto sent = fake_->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back()["headers"]["authorization"].get<std::string>().find(kIncidentKey), std::string::npos);

    start_fake({{c.route, {{"status", 401}, {"json", c.refused}}}});
    const OrderedJson failed = call("test_connection", {{"source", c.source}, {"credentials", entry}});
    EXPECT_EQ(failed["connected"], false);
    const std::string error = failed.value("error", "");
    EXPECT_NE(error.find("401"), std::string::npos) << error;
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    EXPECT_EQ(failed.dump().find(kIncidentKey), std::string::npos);
  }
}

}  // namespace
}  // namespace source_connection_test
}  // namespace morvane::worker
