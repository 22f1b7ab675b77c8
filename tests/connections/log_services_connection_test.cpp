// The connection tests of VictoriaLogs, Coralogix and New Relic as a user
// runs them: a credentials-file entry of that kind through the worker's
// dispatcher against a fake speaking the vendor's wire format; connected on
// the right key, the vendor's own failure on a wrong one, and the key in no
// log line nor reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dispatcher.h"

namespace morvane::worker {
namespace log_services_connection_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

constexpr std::string_view kGoodKey = "cx-good-key-5e0f7a31";
constexpr std::string_view kWrongKey = "cx-wrong-key-99d2b6c4";
constexpr std::string_view kNewRelicKey = "NRAK-CONNECTIONKEY0001";

template <typename Base>
class KeyedCalls : public Base, protected worker::testing::DispatcherCalls {
 protected:
  void TearDown() override {
    const std::string log = test_.log_file.content();
    for (auto secret : {kGoodKey, kWrongKey, kNewRelicKey}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
    Base::TearDown();
  }
  //! The reply, checked to hold no key.
  OrderedJson test(const std::string& source, const OrderedJson& entry) {
    const OrderedJson reply = call("test_connection", {{"source", source}, {"credentials", entry}});
    for (auto secret : {kGoodKey, kWrongKey, kNewRelicKey}) EXPECT_EQ(reply.dump().find(secret), std::string::npos);
    return reply;
  }
};

using LogServiceConnection = KeyedCalls<::testing::Test>;

TEST_F(LogServiceConnection, CoralogixAnswersConnectedOrTheVendorsRefusal) {
  TempDir dir("morvane-coralogix-connection");
  FakeVendor fake(dir.path(), OrderedJson{{"routes",
                                    {{"POST /api/v1/dataprime/query",
                                      {{{"lines", OrderedJson::array({{{"result", {{"results", OrderedJson::array()}}}}})}},
                                       {{"status", 401}, {"body", "invalid key"}}}}}}});
  const auto entry = [&](std::string_view key) {
    return OrderedJson{{"type", "CORALOGIX"}, {"api_key", std::string(key)}, {"endpoint", fake.url()},
                {"domain", "eu2.coralogix.com"}, {"ssl_verify", "true"}};
  };
  EXPECT_EQ(test("coralogix", entry(kGoodKey)), (OrderedJson{{"connected", true}, {"source", "coralogix"}}));
  EXPECT_EQ(test("coralogix", entry(kWrongKey)),
            (OrderedJson{{"connected", false},
                  {"source", "coralogix"},
                  {"error", "Failed to test Coralogix connection: Authentication failed: Invalid API key (Coralogix "
                            "answered 401: invalid key)"}}));
  EXPECT_EQ(fake.requests().at(1)["headers"]["authorization"], "Bearer " + std::string(kWrongKey));
}

TEST_F(LogServiceConnection, VictoriaLogsAnswersConnectedOrTheVendorsRefusal) {
  TempDir dir("morvane-victoria-connection");
  FakeVendor fake(dir.path(), OrderedJson{{"routes",
                                    {{"POST /select/logsql/query",
                                      {{{"lines", OrderedJson::array({{{"_msg", "ok"}}})}},
                                       {{"status", 401}, {"body", "wrong credentials"}}}}}}});
  const auto entry = [&](std::string_view key) {
    return OrderedJson{{"type", "VICTORIA_LOGS"}, {"host", "127.0.0.1"}, {"port", std::to_string(fake.port())},
                {"protocol", "http"}, {"victoria_logs_headers", std::string(key)}};
  };
  EXPECT_EQ(test("victoria_logs", entry(kGoodKey)), (OrderedJson{{"connected", true}, {"source", "victoria_logs"}}));
  const OrderedJson refused = test("victoria_logs", entry(kWrongKey));
  EXPECT_EQ(refused["connected"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("wrong credentials"), std::string::npos) << refused;
  EXPECT_EQ(fake.requests().at(0)["headers"]["authorization"], "Basic " + std::string(kGoodKey));
}

std::vector<std::string> new_relic_hosts() { return {"api.newrelic.com"}; }

using NewRelicConnection = KeyedCalls<morvane::testing::FixedHostTest<new_relic_hosts>>;

TEST_F(NewRelicConnection, NewRelicAnswersConnectedOrTheVendorsRefusal) {
  start_fake({{"POST /graphql",
               OrderedJson::array({{{"json", {{"data", {{"actor", {{"account", {{"name", "Acme"}}}}}}}}}},
                            {{"json", {{"errors", {{{"message", "Invalid API key"}}}}}}}})}});
  const OrderedJson entry{{"type", "NEW_RELIC"}, {"api_key", std::string(kNewRelicKey)}, {"app_id", "3141592"},
                   {"api_domain", "api.newrelic.com"}};
  EXPECT_EQ(test("new_relic", entry), (OrderedJson{{"connected", true}, {"source", "new_relic"}}));
  EXPECT_EQ(test("new_relic", entry),
            (OrderedJson{{"connected", false}, {"source", "new_relic"}, {"error", "New Relic answered errors: Invalid API key"}}));
  EXPECT_EQ(fake_->requests().at(0)["headers"]["api-key"], kNewRelicKey);
}

}  // namespace
}  // namespace log_services_connection_test
}  // namespace morvane::worker
