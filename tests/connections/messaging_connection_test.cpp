// The connection tests of the ticketing and messaging connectors as a user
// runs them: an entry of the credentials file, the worker's test_connection
// method, and the vendor fake (Jira and Slack at their fixed hosts, a Teams
// webhook on the loopback host) or a real SMTP server. No secret in the
// worker's log or in a reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/http/client.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dispatcher.h"

namespace morvane::worker {
namespace messaging_connection_test {
namespace {

using morvane::testing::FakeSmtp;
using morvane::testing::FakeVendor;
using morvane::testing::FixedHostVendor;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;
using morvane::testing::TestCa;

constexpr std::string_view kJiraToken = "ATATT3xFfGF0-connection-token";
constexpr std::string_view kSlackToken = "xoxb-connection-bot-token";
constexpr std::string_view kWebhookKey = "teams-connection-webhook-key";
constexpr std::string_view kSmtpPassword = "Sm7p-connection-password";

class MessagingConnection : public ::testing::Test, protected worker::testing::DispatcherCalls {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa({"acme.atlassian.net", "slack.com"}); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the fixed hosts are reached through development builds' hooks";
  }
  void TearDown() override {
    const std::string log = test_.log_file.content();
    for (auto secret : {kJiraToken, kSlackToken, kWebhookKey, kSmtpPassword}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }
  //! The worker's answer for the file's entry `id`, checked for secrets.
  OrderedJson test_entry(const std::string& id, const OrderedJson& entry) {
    test_.context.credentials.set(std::make_shared<const OrderedJson>(OrderedJson{{id, entry}}));
    const OrderedJson reply = call("test_connection", {{"source", id}});
    for (auto secret : {kJiraToken, kSlackToken, kWebhookKey, kSmtpPassword}) {
      EXPECT_EQ(reply.dump().find(secret), std::string::npos) << reply;
    }
    return reply;
  }

  static inline TestCa* ca_ = nullptr;
  TempDir dir_{"morvane-messaging-connection"};
};

TEST_F(MessagingConnection, JiraFromItsFileEntry) {
  FixedHostVendor site(*ca_, "acme.atlassian.net", dir_.path(),
                       {{"GET /rest/api/3/myself", OrderedJson::array({{{"json", {{"accountId", "5b10ac8d"}}}},
                                                                {{"status", 401}, {"body", "Unauthorized"}}})}});
  const OrderedJson entry = {{"type", "JIRA_CLOUD"}, {"jira_domain", "https://acme.atlassian.net/"},
                      {"jira_cloud_api_key", kJiraToken}, {"jira_email", "oncall@acme.test"}};
  EXPECT_EQ(test_entry("jira", entry), (OrderedJson{{"connected", true}, {"source", "jira"}}));
  EXPECT_EQ(test_entry("jira", entry),
            (OrderedJson{{"connected", false}, {"source", "jira"}, {"error", "Jira answered 401: Unauthorized"}}));
  OrderedJson incomplete = entry;
  incomplete.erase("jira_email");
  const OrderedJson refused = test_entry("jira", incomplete);
  EXPECT_EQ(refused["connected"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("Api key or domain or email not found"), std::string::npos);
}

TEST_F(MessagingConnection, SlackFromItsFileEntry) {
  FixedHostVendor slack(*ca_, "slack.com", dir_.path(),
                        {{"POST /api/auth.test", OrderedJson::array({{{"json", {{"ok", true}, {"team", "Acme"}}}},
                                                             {{"json", {{"ok", false}, {"error", "invalid_auth"}}}}})}});
  const OrderedJson entry = {{"type", "SLACK"}, {"bot_auth_token", kSlackToken}};
  EXPECT_EQ(test_entry("slack", entry), (OrderedJson{{"connected", true}, {"source", "slack"}}));
  const OrderedJson refused = test_entry("slack", entry);
  EXPECT_EQ(refused["connected"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("invalid_auth"), std::string::npos) << refused;
  EXPECT_EQ(slack.requests().at(0)["headers"]["authorization"], "Bearer " + std::string(kSlackToken));
}

TEST_F(MessagingConnection, TeamsFromItsFileEntry) {
  const std::string path = "/webhookb2/" + std::string(kWebhookKey) + "/IncomingWebhook/1";
  FakeVendor teams(dir_.path(), OrderedJson{{"routes", {{"POST " + path, OrderedJson::array({{{"body", "1"}},
                                                                               {{"status", 400}, {"body", "Bad"}}})}}}});
  const OrderedJson entry = {{"type", "MS_TEAMS"}, {"webhook_url", teams.url(path)}};
  EXPECT_EQ(test_entry("ms_teams", entry), (OrderedJson{{"connected", true}, {"source", "ms_teams"}}));
  const OrderedJson refused = test_entry("ms_teams", entry);
  EXPECT_EQ(refused["connected"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("MSTeams answered 400: Bad"), std::string::npos)
      << refused;
}

TEST_F(MessagingConnection, SmtpFromItsFileEntryAgainstARealServer) {
  const ScopedEnv trust("MORVANE_TEST_CA_FILE", ca_->ca_file().string());
  const FakeSmtp server(dir_.path(), *ca_, "starttls", OrderedJson{{"bot@acme.test", kSmtpPassword}});
  OrderedJson entry = {{"type", "SMTP"}, {"host", "127.0.0.1"}, {"port", std::to_string(server.port())},
                {"username", "bot@acme.test"}, {"password", kSmtpPassword}};
  EXPECT_EQ(test_entry("smtp", entry), (OrderedJson{{"connected", true}, {"source", "smtp"}}));
  EXPECT_EQ(server.events("noop").size(), 2u);
  entry["password"] = "not-the-password";
  const OrderedJson refused = test_entry("smtp", entry);
  EXPECT_EQ(refused["connected"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("refused the login"), std::string::npos) << refused;
}

}  // namespace
}  // namespace messaging_connection_test
}  // namespace morvane::worker
