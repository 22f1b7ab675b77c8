// Which key sets make a valid connector, and the vendor query catalogues
// whose exact texts (blanks included) the dashboards send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/static_mappings.h"

namespace static_mappings_test {
namespace {

namespace protos = core::protos;
using morvane::toolkit::has_allowed_key_set;

// has_allowed_key_set treats a connector's keys as a multiset that must equal one allowed set for
// its kind. Key order does not matter: the ssl row lists its keys in another order and still
// passes. An extra key, a repeated key or a missing key each makes the set invalid.
TEST(KeySets, ExactMultisetOfAnAllowedSet) {
  // The label is streamed into the failure message so that a failing row can be found in the
  // table.
  struct Case {
    const char* label;
    protos::Source kind;
    std::vector<protos::SourceKeyType> keys;
    bool valid;
  };
  // BASH and KUBERNETES accept an empty key list. CORALOGIX is refused both with all three of its
  // keys and with none, so no allowed set for it matches either list. The kubernetes rows show
  // that the authority data key alone is not a set.
  const Case cases[] = {
      {"grafana", protos::GRAFANA, {protos::GRAFANA_API_KEY, protos::GRAFANA_HOST}, true},
      {"grafana with ssl", protos::GRAFANA, {protos::SSL_VERIFY, protos::GRAFANA_HOST, protos::GRAFANA_API_KEY}, true},
      {"an extra key", protos::GRAFANA, {protos::GRAFANA_HOST, protos::GRAFANA_API_KEY, protos::X_SCOPE_ORG_ID}, false},
      {"a repeated key", protos::GRAFANA, {protos::GRAFANA_HOST, protos::GRAFANA_HOST, protos::GRAFANA_API_KEY}, false},
      {"a missing key", protos::GRAFANA, {protos::GRAFANA_HOST}, false},
      {"bash without keys", protos::BASH, {}, true},
      {"bash port alone", protos::BASH, {protos::REMOTE_SERVER_PORT}, true},
      {"bash host with all four", protos::BASH,
       {protos::REMOTE_SERVER_PORT, protos::REMOTE_SERVER_PASSWORD, protos::REMOTE_SERVER_PEM, protos::REMOTE_SERVER_USER,
        protos::REMOTE_SERVER_HOST},
       true},
      {"bash user without a host", protos::BASH, {protos::REMOTE_SERVER_USER}, false},
      {"kubernetes without keys", protos::KUBERNETES, {}, true},
      {"kubernetes with one authority form", protos::KUBERNETES,
       {protos::KUBERNETES_CLUSTER_NAME, protos::KUBERNETES_CLUSTER_API_SERVER, protos::KUBERNETES_CLUSTER_TOKEN,
        protos::KUBERNETES_CLUSTER_CERTIFICATE_AUTHORITY_PATH},
       true},
      {"kubernetes authority alone", protos::KUBERNETES, {protos::KUBERNETES_CLUSTER_CERTIFICATE_AUTHORITY_DATA}, false},
      {"coralogix complete", protos::CORALOGIX,
       {protos::CORALOGIX_API_KEY, protos::CORALOGIX_ENDPOINT, protos::CORALOGIX_DOMAIN}, false},
      {"coralogix without keys", protos::CORALOGIX, {}, false},
      {"cloudwatch role", protos::CLOUDWATCH, {protos::AWS_REGION, protos::AWS_ASSUMED_ROLE_ARN}, true},
      {"github app with org", protos::GITHUB,
       {protos::GITHUB_ORG, protos::GITHUB_APP_INSTALLATION_ID, protos::GITHUB_APP_ID}, true},
  };
  // Each row is checked separately, so one wrong row does not hide the others.
  for (const Case& c : cases) {
    EXPECT_EQ(has_allowed_key_set(c.kind, c.keys), c.valid) << c.label;
  }
  // The map lists the allowed key sets for each kind.
  const auto& map = morvane::toolkit::integrations_connector_type_connector_keys_map();
  // These counts pin how many allowed combinations BASH has (18) and KUBERNETES has (5). Adding or
  // dropping one combination changes them.
  EXPECT_EQ(map.at(protos::BASH).size(), 18u);
  EXPECT_EQ(map.at(protos::KUBERNETES).size(), 5u);
}

// The Cloud Run catalogue holds ten panels. Its query texts are compared whole, because the
// dashboards send them exactly as written.
TEST(QueryCatalogues, CloudRunDashboardTexts) {
  const auto& panels = morvane::toolkit::gcm_service_dashboard_queries();
  ASSERT_EQ(panels.size(), 10u);
  EXPECT_EQ(panels[0].title, "Billable container instance time");
  // The second query of panel 2 is keyed "95", which matches the percentile argument at the end of
  // its text.
  EXPECT_EQ(panels[2].queries[1].key, "95");
  EXPECT_EQ(panels[2].queries[1].query,
            "fetch cloud_run_revision | metric 'run.googleapis.com/container/cpu/utilizations' | group_by 1m, "
            "[value_cpu_utilizations_aggregate: aggregate(value.utilizations)] | every 1m | group_by "
            "[resource.service_name], [value_cpu_utilizations_aggregate_percentile: "
            "percentile(value_cpu_utilizations_aggregate, 95)]");
  // Only the tail of the memory query is pinned: it must end with the 50th-percentile group.
  const std::string& memory = panels[3].queries[0].query;
  const std::string memory_end = "[value_memory_utilizations_aggregate_percentile: "
                                 "percentile(value_memory_utilizations_aggregate, 50)]";
  // The size check comes first so that substr is never given a start past the end of the string.
  ASSERT_GT(memory.size(), memory_end.size());
  EXPECT_EQ(memory.substr(memory.size() - memory_end.size()), memory_end);
  EXPECT_EQ(panels[4].title, "Sent bytes");
  // There is no blank before the second pipe ("sent_bytes_count'| align"), and the exact
  // comparison keeps it that way.
  EXPECT_EQ(panels[4].queries[0].query,
            "fetch cloud_run_revision | metric 'run.googleapis.com/container/network/sent_bytes_count'| align rate(1m) "
            "| every 1m");
  EXPECT_EQ(panels[8].queries[0].key, "max");
  EXPECT_EQ(panels[9].title, "Maximum concurrent requests");
}

// The New Relic texts are checked for their trailing blanks as well as their words.
TEST(QueryCatalogues, NewRelicTextsKeepTheirBlanks) {
  const auto& apm = morvane::toolkit::newrelic_apm_queries();
  ASSERT_EQ(apm.size(), 8u);
  EXPECT_EQ(apm[4].title, "Throughput");
  // Entries 4 and 5 end in a blank that is part of the text, while entry 0 does not. Trimming the
  // catalogue would fail the first two checks.
  EXPECT_EQ(apm[4].query.back(), ' ');
  EXPECT_EQ(apm[5].query.back(), ' ');
  EXPECT_NE(apm[0].query.back(), ' ');

  const auto& database = morvane::toolkit::newrelic_apm_database_queries();
  // The "{}" after appName stays literally in the stored text.
  EXPECT_EQ(database.sort_by_queries[0].second[0].query,
            "SELECT sum(duration) FROM Span WHERE category = 'datastore' AND appName = {} FACET name LIMIT 20");
  EXPECT_EQ(database.chart_types[1].metrics.size(), 4u);

  const auto& transactions = morvane::toolkit::newrelic_apm_transaction_queries();
  const auto& slowest = transactions.sort_by_queries[1].second;
  // Both queries of the second sort entry have the same text.
  EXPECT_EQ(slowest[0].query, slowest[1].query);
  EXPECT_EQ(transactions.chart_types[1].metrics[3], "Throughput");
  EXPECT_EQ(transactions.chart_types[0].result_type, "TABLE");
}

}  // namespace
}  // namespace static_mappings_test
