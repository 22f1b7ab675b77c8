// The code-hosting, search-cluster and PostgreSQL extractors: GitHub and the
// cluster against the loopback vendor fake, PostgreSQL on a real server.
// Path normalisation, the bounded mapping text, names with quotes, composite
// indexes, and failures recorded with what was gathered kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/elastic/elastic_search_metadata_extractor.h"
#include "families/github/github_metadata_extractor.h"
#include "families/sql/postgres_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace store_extractors_test {
namespace {

using morvane::testing::answer;
using morvane::testing::keys_of;
using morvane::testing::steps_of;
using morvane::testing::FakeVendor;
using morvane::testing::FixedHostVendor;
using morvane::testing::PostgresServer;
using morvane::testing::TempDir;
using morvane::testing::TestCa;
using morvane::testing::ToolkitLogLines;


// The fake's repos route answers two pages, and the empty second page ends the walk. Only checkout
// has a README route, so infra is still listed, carries no readme key, and adds no failure. The
// README content is base64 with an embedded line break, and it must decode to the plain heading
// text.
TEST(GithubExtractor, ReposCarryTheirReadmeWhenTheyHaveOneAndAFailedReadmeCostsNothingElse) {
  // Without the HTTP client's test hooks this case is skipped, not failed, because the fixed-host
  // fake cannot stand in for the real host.
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  // The test CA is made for the one host name the fake answers as, and both the CA and that name
  // are handed to the fake.
  TestCa ca({"api.github.com"});
  TempDir dir("morvane-github-extractor");
  // Each route maps to an array of answers served one per request in turn, so the second element
  // is what page 2 of a walk receives.
  FixedHostVendor fake(ca, "api.github.com", dir.path(), {
      {"GET /orgs/acme/repos", Json::array({answer(Json::array({{{"name", "checkout"}, {"id", 1}},
                                                                {{"name", "infra"}, {"id", 2}}})),
                                            answer(Json::array())})},
      // "# Checkout\n" in base64, with the line break the API puts in.
      {"GET /repos/acme/checkout/contents/README.md", answer({{"content", "IyBDaGVja291\ndAo="}})},
      {"GET /orgs/acme/members", Json::array({answer(Json::array({{{"login", "ana"}, {"id", 7}}})),
                                              answer(Json::array())})},
  });
  // The last argument is the organisation, which forms the /orgs/acme and /repos/acme paths the
  // fake routes on.
  GithubSourceMetadataExtractor extractor("refresh-index-00000000", "github-connector", "ghp_token", "acme");

  const auto repos = extractor.extract_repos();
  // Repos are keyed by their name, in the order the listing gave them.
  EXPECT_EQ(keys_of(repos), (std::vector<std::string>{"checkout", "infra"}));
  EXPECT_EQ(repos["checkout"]["readme"], "# Checkout\n");
  EXPECT_FALSE(repos["infra"].contains("readme"));
  // Members are keyed by login, and the empty second members page ends that walk too.
  EXPECT_EQ(keys_of(extractor.extract_members()), std::vector<std::string>{"ana"});
  EXPECT_TRUE(extractor.failures().empty());
  // The asset count is read only after both extractions have run.
  EXPECT_EQ(extractor.get_collected_assets().size(), 2u);
}

// The members walk keeps its bound, and a failed or foreign later page is
// recorded with GitHub's words while the members listed before it are kept.
TEST(GithubExtractor, MembersWalkKeepsWhatItListedBeforeACutOrAFailedPage) {
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  TestCa ca({"api.github.com"});
  TempDir dir("morvane-github-members");
  // The first page holds two members, so a bound of 1 is exceeded by this page alone, before page
  // 2 matters.
  const Json first = Json::array({{{"login", "ana"}, {"id", 1}}, {{"login", "bo"}, {"id", 2}}});
  // second_page is served as page 2; bound goes to set_walk_bound; kept lists the member logins
  // expected to survive; recorded is a substring that must appear in the one failure's error.
  struct Case {
    std::string name;
    Json second_page;
    size_t bound;
    std::vector<std::string> kept;
    std::string recorded;
  };
  // The bound case cuts after ana even though page 2 is empty. The 500 page must carry GitHub's
  // status and message into the error. The HTML page answers 200 but is recognised by its
  // text/html type and recorded, not read as an empty page. Both failing-page cases keep ana and
  // bo from page 1.
  const Case cases[] = {
      {"more than the bound", answer(Json::array()), 1, {"ana"}, "stopped at 1 members; the rest was not listed"},
      {"a failing later page", answer({{"message", "Server Error"}}, 500), 100, {"ana", "bo"},
       "page 2 of members failed after 2 were listed: GitHub answered 500: Server Error; the rest was not listed"},
      {"an HTML page mid-walk",
       {{"status", 200},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<!DOCTYPE html><html><head><title>Unicorn! Busy</title></head></html>"}},
       100, {"ana", "bo"},
       "page 2 of members failed after 2 were listed: GitHub answered 200 with an HTML page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is rebuilt for every case so each walk starts again at page 1, while all cases
    // share one directory.
    FixedHostVendor fake(ca, "api.github.com", dir.path(),
                         {{"GET /orgs/acme/members", Json::array({answer(first), c.second_page})}});
    GithubSourceMetadataExtractor extractor("refresh-index-00000000", "github-connector", "ghp_token", "acme");
    // The bound is set before the walk starts, which is the only point it can affect.
    extractor.set_walk_bound(c.bound);
    EXPECT_EQ(keys_of(extractor.extract_members()), c.kept);
    // Stored member assets match the kept logins, so a cut or failed walk still stores what it
    // listed before stopping.
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GITHUB_MEMBER).size(), c.kept.size());
    ASSERT_EQ(extractor.failures().size(), 1u);
    EXPECT_EQ(extractor.failures()[0].step, "extract_members");
    // The error is streamed on mismatch so a wrong wording shows in the output.
    EXPECT_NE(extractor.failures()[0].error.find(c.recorded), std::string::npos) << extractor.failures()[0].error;
  }
}

// Each maximal run of digits becomes one <param>. For example, "/v2/users/123456/avatar7.png" has
// three runs, "2", "123456" and "7", giving three markers. Paths without digits, including the
// empty path, come back unchanged. The 17 and 42 paths collapse to the same text, which the
// services test below relies on.
TEST(ElasticSearchPaths, RunsOfDigitsBecomeOneParameter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/orders/17/items", "/orders/<param>/items"},
      {"/orders/42/items", "/orders/<param>/items"},
      {"/v2/users/123456/avatar7.png", "/v<param>/users/<param>/avatar<param>.png"},
      {"/health", "/health"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normalise_url_path(path), expected) << path;
}

TEST(ElasticSearchMapping, ALargeMappingIsCutOnACharacterBoundary) {
  // Text exactly kMaxMappingBytes long is kept whole, so the cut applies only above that size.
  EXPECT_EQ(bounded_mapping_text(std::string(kMaxMappingBytes, 'a')), std::string(kMaxMappingBytes, 'a'));
  // Above the limit, only kKeptMappingBytes bytes are kept, followed by the truncation marker.
  EXPECT_EQ(bounded_mapping_text(std::string(2'000'000, 'a')), std::string(kKeptMappingBytes, 'a') + "... [TRUNCATED]");
  // A three-byte character straddling the cut is left out whole.
  std::string text(kKeptMappingBytes - 1, 'a');
  text += "\xE2\x82\xAC";  // €
  text += std::string(kMaxMappingBytes, 'b');
  // The expected text is one a short of kKeptMappingBytes, because the straddling character is
  // dropped rather than split.
  EXPECT_EQ(bounded_mapping_text(text), std::string(kKeptMappingBytes - 1, 'a') + "... [TRUNCATED]");
}

// The fixture gives each test its own directory. extractor_for points a cluster extractor at the
// fake over plain http on the loopback address and the fake's port, and passes the fake's URL as
// the final argument.
class ElasticSearchExtractor : public ::testing::Test {
 protected:
  std::unique_ptr<ElasticSearchSourceMetadataExtractor> extractor_for(const FakeVendor& fake) {
    return std::make_unique<ElasticSearchSourceMetadataExtractor>(
        "refresh-index-00000000", "elasticsearch-connector", "http", "127.0.0.1", std::to_string(fake.port()),
        "key-id", "key-secret", true, fake.url());
  }
  TempDir dir_{"morvane-es-extractor"};
};

TEST_F(ElasticSearchExtractor, IndicesCarryTheListingFieldsAndANamelessRowIsSkipped) {
  FakeVendor fake(dir_.path(), {{"routes", {{"GET /_cat/indices", answer(Json::array({
      {{"health", "green"}, {"status", "open"}, {"index", "logs-2024.05.01"}, {"uuid", "u1"}, {"pri", "1"},
       {"rep", "1"}, {"docs.count", "120"}, {"docs.deleted", "0"}, {"store.size", "1.2mb"},
       {"pri.store.size", "600kb"}},
      {{"health", "yellow"}, {"status", "open"}}}))}}}});
  auto extractor = extractor_for(fake);
  const auto indices = extractor->extract_index();
  EXPECT_EQ(keys_of(indices), std::vector<std::string>{"logs-2024.05.01"});
  EXPECT_EQ(indices["logs-2024.05.01"],
            OrderedJson({{"health", "green"}, {"status", "open"}, {"uuid", "u1"}, {"pri", "1"}, {"rep", "1"},
                         {"docs_count", "120"}, {"docs_deleted", "0"}, {"store_size", "1.2mb"},
                         {"pri_store_size", "600kb"}}));
}

// A 401 on the listing yields no indices and exactly one failure under extract_index, whose error
// carries the fixed prefix and the status.
TEST_F(ElasticSearchExtractor, ARefusedIndexListingIsRecorded) {
  FakeVendor fake(dir_.path(), {{"routes", {{"GET /_cat/indices", answer({{"error", "security_exception"}}, 401)}}}});
  auto extractor = extractor_for(fake);
  EXPECT_TRUE(extractor->extract_index().empty());
  EXPECT_EQ(steps_of(*extractor), std::vector<std::string>{"extract_index"});
  EXPECT_NE(extractor->failures().front().error.find("Error fetching elastic search indexes: "), std::string::npos);
  EXPECT_NE(extractor->failures().front().error.find("401"), std::string::npos);
}

TEST_F(ElasticSearchExtractor, ServicePathsThatNormaliseAlikeAreExaminedOnce) {
  // buckets builds an aggregation answer under the given name, giving every key a doc_count of 3.
  // That 3 is the count expected for checkout.
  const auto buckets = [](std::string_view name, Json keys) {
    Json list = Json::array();
    for (const auto& key : keys) list.push_back({{"key", key}, {"doc_count", 3}});
    return answer({{"aggregations", {{name, {{"buckets", list}}}}}});
  };
  // hits wraps each source document as the _source of one search hit.
  const auto hits = [](Json sources) {
    Json list = Json::array();
    for (auto& source : sources) list.push_back({{"_source", source}});
    return answer({{"hits", {{"hits", list}}}});
  };
  // All searches go to one percent-encoded route, so these answers are consumed strictly in the
  // order the extractor sends its requests. The run covers the services aggregation, the paths
  // aggregation for checkout, trace hits, the span hits, and finally an empty hits answer.
  FakeVendor fake(dir_.path(), {{"routes", {{"POST /%2Aapm%2A/_search", Json::array({
      buckets("services", {"checkout"}),
      buckets("unique_paths", {"/orders/17/items", "/orders/42/items", "/health"}),
      hits({{{"trace", {{"id", "t1"}}}}, {{"trace", {{"id", "t2"}}}}}),
      hits({{{"span", {{"destination", {{"service", {{"resource", "postgresql"}, {"type", "db"}}}}}}}}}),
      hits({{{"span", {{"destination", {{"service", {{"name", "payments"}, {"type", "external"}}}}}}}}}),
      hits(Json::array()),
  })}}}});
  auto extractor = extractor_for(fake);
  const auto services = extractor->extract_services();

  ASSERT_TRUE(services.contains("checkout"));
  // The db span contributes its resource, postgresql, and the external span its name, payments.
  // Both downstream and resources come out sorted, not in answer order, and the resources hold
  // normalised paths.
  EXPECT_EQ(services["checkout"], OrderedJson({{"name", "checkout"},
                                               {"count", 3},
                                               {"downstream", {"payments", "postgresql"}},
                                               {"resources", {"/health", "/orders/<param>/items"}}}));
  // Trace lookups are told apart from the other searches by a size of 3. The path each one
  // searched is the url.path term in the last must clause.
  std::vector<std::string> trace_paths;
  for (const auto& request : fake.requests()) {
    const Json body = Json::parse(request["body"].get<std::string>());
    if (body.value("size", 0) != 3) continue;
    trace_paths.push_back(body["query"]["bool"]["must"].back()["term"]["url.path"]);
  }
  // /orders/42/items is never searched, because it normalises to the same text as
  // /orders/17/items, which was examined first.
  EXPECT_EQ(trace_paths, (std::vector<std::string>{"/orders/17/items", "/health"}));
  EXPECT_TRUE(extractor->failures().empty());
}

TEST_F(ElasticSearchExtractor, AnIndexPatternMappingOfTwoMillionCharactersIsStoredCut) {
  // head and tail wrap the filler into one valid JSON mapping, and the filler is sized so the
  // three pieces total exactly 2,000,000 bytes.
  const std::string head = R"({"logs-1":{"mappings":{"_meta":{"note":")";
  const std::string tail = R"("}}}})";
  const std::string filler(2'000'000 - head.size() - tail.size(), 'x');
  // The log capture is created before the extraction so the truncation message is caught.
  ToolkitLogLines log;
  // The big mapping is served in chunks. The asterisk in each pattern title appears
  // percent-encoded as %2A in the mapping path.
  FakeVendor fake(dir_.path(), {{"routes", {
      {"GET /api/saved_objects/_find",
       answer({{"saved_objects", {{{"id", "p1"}, {"attributes", {{"title", "logs-*"}, {"timeFieldName", "@timestamp"}}}},
                                  {{"id", "p2"}, {"attributes", {{"title", "metrics-*"}}}}}},
               {"total", 2}})},
      {"GET /logs-%2A/_mapping", {{"chunks", {head, filler, tail}}}},
      {"GET /metrics-%2A/_mapping", answer(Json::object())},
  }}});
  auto extractor = extractor_for(fake);
  const auto patterns = extractor->extract_index_patterns();

  ASSERT_EQ(keys_of(patterns), (std::vector<std::string>{"p1", "p2"}));
  const std::string stored = patterns["p1"]["mappings"];
  // The stored text is the kept bytes plus the marker, and it still begins with the head because
  // the cut falls inside the filler.
  EXPECT_EQ(stored.size(), kKeptMappingBytes + std::string("... [TRUNCATED]").size());
  EXPECT_EQ(stored.substr(0, head.size()), head);
  EXPECT_EQ(stored.substr(kKeptMappingBytes), "... [TRUNCATED]");
  // timeFieldName is stored as time_field_name. p2 has none, and its empty object mapping is
  // stored as the text "{}".
  EXPECT_EQ(patterns["p1"]["time_field_name"], "@timestamp");
  EXPECT_EQ(patterns["p2"]["mappings"], "{}");
  // The logged size is the full 2,000,000 bytes, not the kept length.
  EXPECT_TRUE(log.has("Mapping for 'logs-*' is too large (2000000 bytes), truncating"));
}

// A mapping that cannot be read (a refused key, a failing cluster, a body that
// is no JSON) is a recorded failure naming the status, not an empty mapping;
// a pattern that matches no index (404) maps to {} without one.
TEST_F(ElasticSearchExtractor, AMappingThatCannotBeReadIsARecordedFailure) {
  // failure is a substring expected in the one recorded error, and it is empty where no failure
  // may be recorded.
  struct Case {
    const char* name;
    Json mapping_answer;
    std::string failure;  // empty: none
  };
  const std::vector<Case> cases = {
      {"401", {{"status", 401}, {"json", {{"error", {{"reason", "unable to authenticate"}}}}}}, "answered 401"},
      {"403", {{"status", 403}, {"json", {{"error", {{"reason", "action is unauthorized"}}}}}}, "answered 403"},
      {"500", {{"status", 500}, {"body", "cluster down"}}, "answered 500: cluster down"},
      {"not JSON", {{"status", 200}, {"body", "{\"logs-1\": "}}, "not the JSON expected"},
      {"no index", {{"status", 404}, {"json", {{"error", "index_not_found_exception"}}}}, ""},
      // A 404 that is not the cluster's "no such index" (a wrong address) is no empty mapping.
      {"a foreign 404", {{"status", 404}, {"body", "<html><title>Not Found</title></html>"}}, "answered 404"},
      // Nor is a 200 that is not the cluster's mapping.
      {"empty 200", {{"status", 200}, {"body", ""}}, "answered 200 with an empty body, not an index mapping"},
      {"200 HTML page",
       {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html><title>Sign in</title></html>"}},
       "answered 200 with an HTML page, not an index mapping: Sign in"},
      {"JSON of another shape", {{"status", 200}, {"json", {{"status", "ok"}}}}, "not an index mapping"},
  };
  // Every case gets a fresh fake serving one pattern, logs-*, with that case's mapping answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendor fake(dir_.path(), {{"routes", {
        {"GET /api/saved_objects/_find",
         answer({{"saved_objects", {{{"id", "p1"}, {"attributes", {{"title", "logs-*"}}}}}}, {"total", 1}})},
        {"GET /logs-%2A/_mapping", c.mapping_answer},
    }}});
    auto extractor = extractor_for(fake);
    const auto patterns = extractor->extract_index_patterns();
    ASSERT_EQ(keys_of(patterns), (std::vector<std::string>{"p1"}));
    // The stored mapping is "{}" in every case, so only the presence and wording of the failure
    // tells an unreadable mapping from an empty one.
    EXPECT_EQ(patterns["p1"]["mappings"], "{}");
    if (c.failure.empty()) {
      EXPECT_TRUE(extractor->failures().empty());
      continue;
    }
    ASSERT_EQ(extractor->failures().size(), 1u);
    const std::string& error = extractor->failures()[0].error;
    // The error names the pattern by its title, not its id, and prefixes the cluster's part of the
    // message.
    EXPECT_NE(error.find("Failed to fetch mapping for index pattern 'logs-*': Elasticsearch"), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.failure), std::string::npos) << error;
  }
}

// The registry builds the cluster's extractor from the processor arguments
// with certificates checked unless the connector says false.
TEST(ExtractorRegistry, TheClusterCertificateIsCheckedUnlessTheConnectorSaysFalse) {
  // The fake serves TLS with a certificate the client rejects whenever it checks, so only an
  // explicit false lets the listing through.
  TestCa ca;
  TempDir dir("morvane-es-tls");
  FakeVendor fake(dir.path(), {{"tls", ca.tls("self-signed")},
                               {"routes", {{"GET /_cat/indices", answer(Json::array({{{"index", "logs"}}}))}}}});
  // The factory comes from the facade by source and builds an extractor from connector arguments
  // alone.
  const auto& factory = source_metadata_extractor_facade().get_connector_metadata_extractor_class(
      core::protos::ELASTIC_SEARCH);
  const Json base = {{"protocol", "https"}, {"host", "127.0.0.1"}, {"port", std::to_string(fake.port())}};
  struct Case {
    const char* name;
    Json verify;  // null: absent
    bool collected;
  };
  // The absent and true cases must both fail, which shows that checking is the default.
  for (const Case& test_case : {Case{"absent", nullptr, false}, Case{"true", true, false},
                                Case{"false", false, true}}) {
    SCOPED_TRACE(test_case.name);
    Json credentials = base;
    // A null verify leaves the key out of the credentials entirely instead of sending a null.
    if (!test_case.verify.is_null()) credentials["verify_certs"] = test_case.verify;
    auto extractor = factory("refresh-index-00000000", "elasticsearch-connector", credentials);
    // The cast confirms the factory built the cluster extractor; the ASSERT stops the case before
    // a null pointer is used.
    auto* cluster = dynamic_cast<ElasticSearchSourceMetadataExtractor*>(extractor.get());
    ASSERT_NE(cluster, nullptr);
    // A collected listing must come with no failure, and a refused one with a failure, so both
    // outcomes are checked together.
    EXPECT_EQ(cluster->extract_index().empty(), !test_case.collected);
    EXPECT_EQ(cluster->failures().empty(), test_case.collected);
  }
}

TEST(ExtractorRegistry, EachFamilyIsRegisteredInTheFixedOrder) {
  const std::vector<Source> expected = {
      core::protos::DATADOG,        core::protos::DATADOG_OAUTH, core::protos::CLOUDWATCH,    core::protos::NEW_RELIC,
      core::protos::GRAFANA,        core::protos::GKE,           core::protos::KUBERNETES,    core::protos::CLICKHOUSE,
      core::protos::EKS,            core::protos::AZURE,         core::protos::ELASTIC_SEARCH, core::protos::OPEN_SEARCH,
      core::protos::GITHUB,         core::protos::JIRA_CLOUD,    core::protos::ARGOCD,        core::protos::BASH,
      core::protos::JENKINS,        core::protos::POSTHOG,       core::protos::SIGNOZ,        core::protos::MONGODB,
      core::protos::POSTGRES,       core::protos::SQL_DATABASE_CONNECTION, core::protos::GCM, core::protos::VICTORIA_LOGS,
      core::protos::SENTRY,         core::protos::CORALOGIX};
  // Whole vectors are compared, so both the set of families and their order must match.
  EXPECT_EQ(source_metadata_extractor_facade().registered(), expected);
  // Sentry builds from just an api_key and org_slug, and the built extractor reports its source
  // and connector name.
  const auto built = source_metadata_extractor_facade().get_connector_metadata_extractor_class(core::protos::SENTRY)(
      "refresh-index-00000000", "sentry-connector", Json{{"api_key", "k"}, {"org_slug", "acme"}});
  EXPECT_EQ(built->source, core::protos::SENTRY);
  EXPECT_EQ(built->connector_name, "sentry-connector");
}

// One server is shared by every test in the suite. It is started once in SetUpTestSuite and
// deleted in TearDownTestSuite, which also resets the pointer.
class PostgresExtractor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PostgresServer();
    // The shop database must exist before the script below, which runs in shop rather than the
    // default database.
    server_->exec("CREATE DATABASE shop");
    // The script puts apostrophes in a schema and a table name, and doubles a quote inside a
    // comment. It adds a composite index, a unique index, and a second table whose primary key
    // lists line before order_id, the reverse of column order.
    server_->exec(
        "CREATE SCHEMA \"it's\";"
        "CREATE TABLE public.\"o'brien\" (id integer PRIMARY KEY, region varchar(40) NOT NULL, day date, "
        "  amount numeric(10,2) DEFAULT 0);"
        "COMMENT ON TABLE public.\"o'brien\" IS 'Orders of O''Brien';"
        "COMMENT ON COLUMN public.\"o'brien\".region IS 'sales region';"
        "CREATE INDEX region_day ON public.\"o'brien\" (region, day);"
        "CREATE UNIQUE INDEX amount_once ON public.\"o'brien\" (amount);"
        "CREATE TABLE \"it's\".lines (order_id integer, line integer, PRIMARY KEY (line, order_id));",
        "shop");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The password defaults to the server's own, so a different one produces a failed sign-in.
  static PostgresSourceMetadataExtractor extractor(const std::string& password = PostgresServer::kPassword) {
    return PostgresSourceMetadataExtractor("refresh-index-00000000", "postgres-connector", "127.0.0.1",
                                           server_->port_text(), PostgresServer::kUser, password, "shop");
  }
  // Declaring the member static inline lets it be defined in the class, with no separate
  // definition elsewhere.
  static inline PostgresServer* server_ = nullptr;
};

TEST_F(PostgresExtractor, TablesNamedWithQuotesAreReadWithColumnsKeysAndIndexes) {
  auto reader = extractor();
  const auto tables = reader.extract_tables();
  // Keys join database, schema and table with dots, and the quoted names are kept exactly as
  // written.
  ASSERT_EQ(keys_of(tables), (std::vector<std::string>{"shop.it's.lines", "shop.public.o'brien"}));
  EXPECT_TRUE(reader.failures().empty());

  const auto& orders = tables["shop.public.o'brien"];
  EXPECT_EQ(orders["database_name"], "shop");
  EXPECT_EQ(orders["schema_name"], "public");
  EXPECT_EQ(orders["table_name"], "o'brien");
  // The doubled quote in the COMMENT statement reads back as a single apostrophe.
  EXPECT_EQ(orders["description"], "Orders of O'Brien");
  // The size depends on the server, so only its presence is checked.
  EXPECT_FALSE(orders["size"].get<std::string>().empty());
  EXPECT_EQ(orders["primary_keys"], OrderedJson({"id"}));

  const auto& columns = orders["columns"];
  ASSERT_EQ(columns.size(), 4u);
  // An integer key column reports precision 32 and scale 0. It is not nullable, has a null
  // default, and has an empty description because it has no comment.
  EXPECT_EQ(columns[0], OrderedJson({{"name", "id"},
                                     {"data_type", "integer"},
                                     {"is_nullable", false},
                                     {"default_value", nullptr},
                                     {"is_primary_key", true},
                                     {"description", ""},
                                     {"precision", 32},
                                     {"scale", 0}}));
  EXPECT_EQ(columns[1]["description"], "sales region");
  // varchar(40) yields a max_length of 40 and no precision key.
  EXPECT_EQ(columns[1]["max_length"], 40);
  EXPECT_FALSE(columns[1].contains("precision"));
  EXPECT_EQ(columns[2]["is_nullable"], true);
  // The DEFAULT 0 is reported as the text "0".
  EXPECT_EQ(columns[3]["default_value"], "0");

  // The composite index is one entry with both columns in key order.
  std::vector<OrderedJson> indexes(orders["indexes"].begin(), orders["indexes"].end());
  const auto named = [&](const std::string& name) {
    return *std::find_if(indexes.begin(), indexes.end(), [&](const OrderedJson& index) { return index["name"] == name; });
  };
  // Three entries come from the two created indexes plus the one PostgreSQL makes for the primary
  // key.
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(named("region_day"),
            OrderedJson({{"name", "region_day"}, {"type", "btree"}, {"is_unique", false}, {"columns", {"region", "day"}}}));
  EXPECT_EQ(named("amount_once")["is_unique"], true);
  // A primary key follows its own key order, not the table's column order.
  EXPECT_EQ(tables["shop.it's.lines"]["primary_keys"], OrderedJson({"line", "order_id"}));
}

TEST_F(PostgresExtractor, AnotherDatabaseIsReadOnRequestAndAFailedSignInIsRecorded) {
  auto reader = extractor();
  // Naming another database reads that one instead of shop. It holds no user tables, so the result
  // is empty without a failure.
  EXPECT_TRUE(reader.extract_tables("postgres").empty());
  EXPECT_TRUE(reader.failures().empty());

  // A wrong password yields no tables and one failure under extract_tables. Its error starts with
  // a prefix naming database shop.
  auto refused = extractor("wrong-password");
  EXPECT_TRUE(refused.extract_tables().empty());
  EXPECT_EQ(steps_of(refused), std::vector<std::string>{"extract_tables"});
  const std::string error = refused.failures().front().error;
  EXPECT_EQ(error.rfind("Error extracting PostgreSQL tables from database shop: ", 0), 0u) << error;
  // The rejected password must not appear in the recorded error.
  EXPECT_EQ(error.find("wrong-password"), std::string::npos);
}

}  // namespace
}  // namespace store_extractors_test
}  // namespace morvane::toolkit
