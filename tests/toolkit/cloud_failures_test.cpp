// Datadog, AWS, Google Cloud Monitoring and New Relic tell every failure as
// a failure: each connection test and two of each family's most used tasks
// meet the failure table on the loopback vendor fake at the vendor's fixed
// hosts, and end naming the status and the vendor's words (or the vendor's
// own empty answer as no data). The rows where the vendor never answers run
// side by side in one test, so that their time-outs are waited for once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "families/aws/cloudwatch_metadata_extractor.h"
#include "families/aws/cloudwatch_source_manager.h"
#include "families/aws/eks_metadata_extractor.h"
#include "families/datadog/datadog_api_processor.h"
#include "families/datadog/datadog_metadata_extractor.h"
#include "families/datadog/datadog_source_manager.h"
#include "families/gcp/gcm_api_processor.h"
#include "families/gcp/gcm_metadata_extractor.h"
#include "families/gcp/gcm_source_manager.h"
#include "families/new_relic/new_relic_graphql_connector.h"
#include "families/new_relic/new_relic_metadata_extractor.h"
#include "families/new_relic/new_relic_source_manager.h"
#include "tests/support/aws_test_connector.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/google_fake.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"
#include "tests/support/walk_table.h"

namespace morvane::toolkit {
namespace cloud_failures_test {
namespace {

using morvane::testing::expect_walk;
using morvane::testing::step_failure;
using morvane::testing::VendorFailureCase;
using morvane::testing::WalkCase;

// The Datadog site given to every Datadog processor, connector and extractor in this file.
constexpr const char* kDatadogSite = "vendor.test";
// TearDown fails if either Datadog key, the New Relic key or the AWS secret appears in any logged
// line.
constexpr const char* kDatadogApiKey = "dd-api-cloudNeverLogged";
constexpr const char* kDatadogAppKey = "dd-app-cloudNeverLogged";
constexpr const char* kNewRelicKey = "NRAK-CLOUDNEVERLOGGED";
// The New Relic account id. The 200-with-errors row names it in its message.
constexpr const char* kNewRelicAccount = "3141592";
constexpr const char* kAwsAccess = "AKIACLOUDFAILURES";
constexpr const char* kAwsSecret = "cloudSecretNeverLogged";
// The Cloud Monitoring routes the fake serves, under the project "acme-ops" that every GCM call
// here uses.
const std::string kMetricDescriptors = "/v3/projects/acme-ops/metricDescriptors";
const std::string kMqlQuery = "/v3/projects/acme-ops/timeSeries:query";
const std::string kLogEntries = "/v2/entries:list";

// Every host the test CA signs for and the fake answers: the Google hosts, plus the Datadog and
// New Relic API hosts. The closed-port row redirects all of them.
std::vector<std::string> every_host() {
  auto hosts = morvane::testing::google_hosts();
  hosts.insert(hosts.end(), {"api.vendor.test", "api.newrelic.com"});
  return hosts;
}

// A 200 answer with a JSON body, in the fake's answer form.
Json ok(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }

//! The table without the rows that wait: a stalled server, and a closed
//! port where the family tries a refused connection again after a pause.
//! Those run side by side below.
std::vector<VendorFailureCase> answered_rows(std::vector<VendorFailureCase> cases, bool retries_refused = false) {
  // Always drops the "stall" row. When retries_refused is set, it also drops "closed port". The
  // last test runs those calls concurrently instead.
  std::erase_if(cases, [&](const VendorFailureCase& c) {
    return c.name == "stall" || (retries_refused && c.name == "closed port");
  });
  return cases;
}

//! A result as JSON (its rows written as text read back into it, as the
//! framework hands them on), and a result that names a failure as one: an
//! API answer other than 200 throws with its error.
Json first_result(const TaskOutcome& outcome) {
  // Fails loudly when there is no result at all, rather than reading an empty list.
  if (outcome.results.empty()) throw std::runtime_error("no result");
  PlaybookTaskResult first = outcome.results.front();
  // Only the first bulk text is merged into the first result before conversion.
  if (!outcome.bulk_texts.empty()) morvane::toolkit::add_bulk_from_text(first, outcome.bulk_texts.front());
  Json result = proto_to_dict(&first);
  const Json api = result.value("api_response", Json());
  // A result with no response_status counts as "200". Any other status throws with
  // response_body.error, or with the whole api_response dump when that is missing.
  if (api.is_object() && api.value("response_status", "200") != "200") {
    throw std::runtime_error(api.value("response_body", Json::object()).value("error", api.dump()));
  }
  return result;
}

Connector keyed(core::protos::Source type, const std::string& name,
                const std::vector<std::pair<core::protos::SourceKeyType, std::string>>& keys) {
  // Keys are added in the order given.
  Connector connector;
  connector.set_type(type);
  connector.mutable_name()->set_value(name);
  for (const auto& [key_type, value] : keys) {
    auto* entry = connector.add_keys();
    entry->set_key_type(key_type);
    entry->mutable_key()->set_value(value);
  }
  return connector;
}

Connector datadog_connector() {
  return keyed(core::protos::DATADOG, "datadog",
               {{core::protos::DATADOG_API_KEY, kDatadogApiKey},
                {core::protos::DATADOG_APP_KEY, kDatadogAppKey},
                {core::protos::DATADOG_API_DOMAIN, kDatadogSite}});
}

constexpr const char* kNewRelicHost = "api.newrelic.com";
//! A New Relic host that leads to a port where nothing listens.
constexpr const char* kNewRelicNowhere = "nowhere.newrelic.test";

Connector new_relic_connector(const std::string& host) {
  return keyed(core::protos::NEW_RELIC, "newrelic",
               {{core::protos::NEWRELIC_API_KEY, kNewRelicKey},
                {core::protos::NEWRELIC_APP_ID, kNewRelicAccount},
                {core::protos::NEWRELIC_API_DOMAIN, host}});
}

//! The service-account key the Google calls sign in with (set per test).
std::string g_service_account;

// 1714561200 − 1714557600 = 3600 s, one hour. Every task in this file runs over this same range.
TimeRange hour() {
  TimeRange range;
  range.set_time_geq(1714557600);
  range.set_time_lt(1714561200);
  return range;
}

// Every family's calls, each against the one fake that answers all their
// hosts; the Google sign-in is always answered.
class CloudFailures : public morvane::testing::GoogleFakeTest {
 protected:
  // Built once per suite and stored in the base fixture's ca_ and key_.
  static void SetUpTestSuite() {
    ca_ = new morvane::testing::TestCa(every_host());
    key_ = new morvane::testing::RsaTestKey();
  }
  void SetUp() override {
    GoogleFakeTest::SetUp();
    // When the base set-up skipped the test, nothing is left to sign in for, so
    // service_account_json is not called.
    if (IsSkipped()) return;
    g_service_account = service_account_json();
  }
  void TearDown() override {
    for (const auto& line : log_.lines()) {
      // "PRIVATE KEY" catches any logged service-account key in PEM form.
      for (const char* secret : {kDatadogApiKey, kDatadogAppKey, kNewRelicKey, kAwsSecret, "PRIVATE KEY"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  //! The fake answering `answer` (or a list of answers in turn) on each of
  //! `routes`, its hosts sent to a port where nothing listens for the
  //! closed-port row.
  void serve(const std::vector<std::string>& routes, const Json& answer) {
    // The closed-port row is marked by closed_port: true rather than by an answer to serve.
    const bool closed = answer.is_object() && answer.value("closed_port", false);
    // The token route is always present. In the closed-port row it is the only route, and no call
    // reaches it there.
    Json all = {{"POST /token", {{"json", {{"access_token", kToken}, {"expires_in", 3600}}}}}};
    if (!closed) {
      for (const auto& route : routes) all[route] = answer;
    }
    // The first serve creates the fake over every host; later calls replace its routes in place.
    if (fake_) {
      fake_->replace(all);
    } else {
      fake_ = std::make_unique<morvane::testing::FixedHostVendor>(*ca_, every_host(), dir_.path(), all);
    }
    // Any previous redirect is removed first, so only a closed-port row leaves one in force.
    // expect_table removes it again after the table.
    nowhere_.reset();
    if (closed) {
      std::string connect_to;
      for (const auto& host : every_host()) {
        connect_to += (connect_to.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(closed_.port());
      }
      nowhere_.emplace("MORVANE_TEST_CONNECT_TO", connect_to);
    }
  }
  //! The AWS address for the row: the fake, or the closed port.
  std::string aws_endpoint(const Json& answer) const {
    // AWS calls take an explicit endpoint. Every row but the closed-port one uses the fake's port.
    // fake_ is dereferenced, so serve must have run first.
    return "https://127.0.0.1:" + std::to_string(answer.value("closed_port", false) ? closed_.port() : fake_->port()) +
           "/";
  }

  //! Runs the answered rows of `cases` over `call` with the fake answering
  //! each row on `routes`; `empty` must stay a success.
  void expect_table(const std::vector<VendorFailureCase>& cases, const std::vector<std::string>& routes,
                    const std::function<void(const Json& answer)>& call, const Json& empty,
                    bool retries_refused = false) {
    // Each answered row is served on the routes, the call is run, and its outcome is handed back
    // for comparison with the row. The empty answer must remain a success.
    morvane::testing::expect_vendor_failures_told(
        answered_rows(cases, retries_refused),
        [&](const Json& answer) {
          serve(routes, answer);
          return morvane::testing::outcome_of([&] { call(answer); });
        },
        empty);
    // The closed-port redirect must not leak into the next table or test.
    nowhere_.reset();
  }

  morvane::testing::ClosedPort closed_;
  std::optional<morvane::testing::ScopedEnv> nowhere_;
  morvane::testing::ToolkitLogLines log_;
};

// ---------------------------------------------------------------- Datadog

Json datadog_words(const std::string& words) { return Json{{"errors", Json::array({words})}}; }

void datadog_test() {
  // The app key is passed before the API key.
  DatadogApiProcessor(kDatadogAppKey, kDatadogApiKey, kDatadogSite).test_connection();
}

// The executor is looked up by task type; at() throws for a type the manager does not map.
TaskOutcome run_datadog(const DatadogTask& task) {
  const Connector connector = datadog_connector();
  const DatadogSourceManager manager;
  return manager.task_type_callable_map.at(task.type()).executor(hour(), task, &connector);
}

void datadog_generic_query() {
  DatadogTask task;
  task.set_type(DatadogTask::GENERIC_QUERY);
  // An unbalanced query. The fake answers whatever is sent, so only the vendor's answer decides
  // the outcome.
  task.mutable_generic_query()->mutable_query()->set_value("avg:cpu{");
  (void)first_result(run_datadog(task));
}

void datadog_logs() {
  DatadogTask task;
  task.set_type(DatadogTask::LOG_QUERY_EXECUTION);
  task.mutable_log_query_execution()->mutable_query()->set_value("status:error");
  (void)first_result(run_datadog(task));
}

TEST_F(CloudFailures, DatadogTellsEveryFailureOfItsTestAndLogs) {
  {
    SCOPED_TRACE("connection test");
    expect_table(morvane::testing::vendor_shape_failure_cases(datadog_words, "the key's validation"),
                 {"GET /api/v1/validate"}, [](const Json&) { datadog_test(); }, ok({{"valid", true}}));
    // A 200 that says the key is invalid is reported with its own fixed error text.
    serve({"GET /api/v1/validate"}, ok({{"valid", false}}));
    EXPECT_EQ(morvane::testing::outcome_of(datadog_test)["error"], "Datadog API connection is not valid. Check API Key");
  }
  {
    SCOPED_TRACE("service metric");
    // A timeseries answer of another shape is the failure, never no data.
    serve({"POST /api/v2/query/timeseries"}, ok({{"status", "ok"}}));
    DatadogTask task;
    task.set_type(DatadogTask::SERVICE_METRIC_EXECUTION);
    task.mutable_service_metric_execution()->mutable_metric()->set_value("trace.http.request.hits");
    const Json told = morvane::testing::outcome_of([&] { (void)run_datadog(task); });
    EXPECT_NE(told.value("error", "").find("200 with a body that is not a timeseries answer"), std::string::npos)
        << told.dump();
  }
  {
    SCOPED_TRACE("log search");
    expect_table(morvane::testing::vendor_shape_failure_cases(datadog_words, "a list of logs"),
                 {"POST /api/v2/logs/events/search"}, [](const Json&) { datadog_logs(); },
                 ok({{"data", Json::array()}, {"meta", {{"status", "done"}}}}));
  }
}

//! A page of `count` logs from `first`, naming a next cursor when `more`.
Json log_page(int first, int count, bool more) {
  // Example: log_page(0, 2, true) holds logs L0 and L1 and the cursor "c2".
  Json logs = Json::array();
  for (int index = first; index < first + count; ++index) {
    logs.push_back({{"id", "L" + std::to_string(index)}, {"type", "log"}, {"attributes", {{"service", "web"}}}});
  }
  Json page = {{"data", logs}};
  if (more) page["meta"] = {{"page", {{"after", "c" + std::to_string(first + count)}}}};
  return ok(page);
}

// The log sample for field extraction: read page by page up to its size, a
// failed or foreign page recorded with the logs read before it analysed.
TEST_F(CloudFailures, DatadogLogSampleIsReadToItsSizeAndKeptOnAFailure) {
  const Json page = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  // Expected counts: 2 + 1 = 3 logs. A size-5 sample stops part-way into the second page of 3, so
  // the third page is never read. A failure on page 2 keeps the 2 logs read before it.
  const std::vector<WalkCase> cases = {
      {"two pages to the end", {log_page(0, 2, true), log_page(2, 1, false)}, 3, {}},
      {"the sample's size", {log_page(0, 3, true), log_page(3, 3, true), log_page(6, 3, true)}, 5, {}},
      {"a later page fails",
       {log_page(0, 2, true), {{"status", 500}, {"json", datadog_words("Log search unavailable")}}},
       2,
       {"page 2 of logs failed after 2 were listed", "500", "Log search unavailable"}},
      {"an HTML page mid-walk", {log_page(0, 2, true), page}, 2, {"page 2", "HTML page", "Sign in to continue"}},
  };
  for (const auto& c : cases) {
    // The pages list is served one answer per request, in order.
    serve({"POST /api/v2/logs/events/search"}, c.pages);
    // The keys are passed app key first, then API key.
    DatadogSourceMetadataExtractor extractor("refresh-1", "datadog", kDatadogAppKey, kDatadogApiKey, kDatadogSite);
    const CollectedModels found = extractor.extract_fields(5);
    // With no log_fields model at all, 0 logs count as analysed.
    const Json analysed = found.contains("log_fields") ? Json(found["log_fields"]["total_logs_analyzed"]) : Json(0);
    EXPECT_EQ(analysed, c.kept) << c.name;
    const std::string failure = step_failure(extractor, "extract_fields");
    // When a row expects no failure text, the step must record none.
    if (c.told.empty()) {
      EXPECT_EQ(failure, "") << c.name;
    }
    for (const auto& part : c.told) EXPECT_NE(failure.find(part), std::string::npos) << c.name << ": " << failure;
  }
}

// -------------------------------------------------------------- New Relic

Json graphql_words(const std::string& words) { return Json{{"errors", Json::array({{{"message", words}}})}}; }

void new_relic_test(const std::string& host = kNewRelicHost) {
  // The account id travels with every connector and query.
  NewRelicGraphQlConnector(kNewRelicKey, kNewRelicAccount, host).test_connection();
}

void new_relic_nrql(const std::string& host = kNewRelicHost) {
  NewRelicTask task;
  task.set_type(NewRelicTask::NRQL_METRIC_EXECUTION);
  task.mutable_nrql_metric_execution()->mutable_metric_name()->set_value("throughput");
  // A query with TIMESERIES, for the NRQL metric task.
  task.mutable_nrql_metric_execution()->mutable_nrql_expression()->set_value(
      "SELECT count(*) FROM Transaction TIMESERIES");
  const Connector connector = new_relic_connector(host);
  (void)first_result(NewRelicSourceManager().execute_nrql_metric(hour(), task, &connector));
}

void new_relic_conditions(const std::string& host = kNewRelicHost) {
  NewRelicTask task;
  task.set_type(NewRelicTask::FETCH_ALERT_CONDITIONS);
  const Connector connector = new_relic_connector(host);
  (void)first_result(NewRelicSourceManager().execute_fetch_alert_conditions(hour(), task, &connector));
}

// NerdGraph answers 200 with `errors` inside when it refuses: that is the
// failure, with its words.
TEST_F(CloudFailures, NewRelicTellsEveryFailureOfItsTestQueryAndConditions) {
  // The shared shape rows, plus a 200 carrying GraphQL errors and the vendor's drip row.
  const auto cases = [] {
    auto rows = morvane::testing::vendor_shape_failure_cases(graphql_words, "a GraphQL answer");
    rows.push_back({"200 with errors inside",
                    ok({{"data", nullptr}, {"errors", Json::array({{{"message", "Account 3141592 not accessible"}}})}}),
                    {"Account 3141592 not accessible"}});
    rows.push_back(morvane::testing::vendor_drip_case());
    return rows;
  }();
  // Wraps a value as the GraphQL data field of a 200 answer.
  const auto data = [](Json value) { return ok({{"data", std::move(value)}}); };
  {
    SCOPED_TRACE("connection test");
    // The last argument is retries_refused = true. Refused connections are tried again after a
    // pause, so the closed-port rows move to the concurrent test.
    expect_table(cases, {"POST /graphql"}, [](const Json&) { new_relic_test(); },
                 data({{"actor", {{"account", {{"name", "Acme"}}}}}}), true);
  }
  {
    SCOPED_TRACE("NRQL metric");
    expect_table(cases, {"POST /graphql"}, [](const Json&) { new_relic_nrql(); },
                 data({{"actor", {{"account", {{"nrql", {{"results", Json::array()}}}}}}}}), true);
  }
  {
    SCOPED_TRACE("alert conditions");
    expect_table(cases, {"POST /graphql"}, [](const Json&) { new_relic_conditions(); },
                 data({{"actor",
                        {{"account",
                          {{"alerts",
                            {{"nrqlConditionsSearch",
                              {{"nrqlConditions", Json::array()}, {"nextCursor", nullptr}, {"totalCount", 0}}}}}}}}}}),
                 true);
  }
}

//! A page of `count` entities from `first`, naming a next cursor when `more`.
Json entity_page(int first, int count, bool more) {
  // Example: entity_page(0, 2, true) lists E0 and E1 with the cursor "c2". With more false, the
  // cursor is JSON null.
  Json entities = Json::array();
  for (int index = first; index < first + count; ++index) {
    entities.push_back({{"guid", "E" + std::to_string(index)}, {"type", "HOST"}});
  }
  Json search = Json::object();
  search["results"] = {{"entities", entities}, {"nextCursor", more ? Json("c" + std::to_string(first + count)) : Json()}};
  return ok({{"data", {{"actor", {{"entitySearch", search}}}}}});
}

//! A page of `count` entities from `first` naming `next` as its cursor
//! (none when empty).
Json entity_page_marked(int first, int count, const std::string& next) {
  // Starts from a page with a null cursor and sets it only when next is non-empty.
  Json page = entity_page(first, count, false);
  if (!next.empty()) page["json"]["data"]["actor"]["entitySearch"]["results"]["nextCursor"] = next;
  return page;
}

// The entity walk: one bound across its pages, every page shape of the walk
// contract, and a failed or foreign page recorded against the step with
// everything read before it kept and stored.
TEST_F(CloudFailures, NewRelicEntitiesAreWalkedToTheirEndOrTheBound) {
  Json past_bound = Json::array();
  // Six full pages of 1000, from 0 to 5000, each naming a next cursor. The walk must stop at 5000,
  // after five of them.
  for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(entity_page(first, 1000, true));
  const Json page = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  Json listless = entity_page(0, 2, true);
  // entities is a string here, not a list.
  listless["json"]["data"]["actor"]["entitySearch"]["results"]["entities"] = "none";
  std::vector<WalkCase> cases = {
      {"three pages to the end", {entity_page(0, 2, true), entity_page(2, 2, true), entity_page(4, 1, false)}, 5, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 entities"}},
      {"a later page fails",
       {entity_page(0, 2, true), {{"status", 500}, {"json", graphql_words("Backend unavailable")}}},
       2,
       {"page 2 of entities failed after 2 were listed", "500", "Backend unavailable"}},
      {"an HTML page mid-walk", {entity_page(0, 2, true), page}, 2, {"page 2", "HTML page", "Sign in to continue"}},
      {"a null list that names a next cursor",
       {entity_page(0, 2, true), entity_page_marked(0, 0, "c9"), entity_page(2, 1, false)},
       3,
       {}},
      {"a page whose list is no list",
       {entity_page(0, 2, true), listless},
       2,
       {"page 2 of entities failed after 2 were listed: New Relic answered a page without its list of entities"}},
  };
  // GraphQL's null for an empty list.
  cases[4].pages[1]["json"]["data"]["actor"]["entitySearch"]["results"]["entities"] = nullptr;
  // Adds the generic page-shape rows, bounded by the shared extractor limit.
  const auto shapes = morvane::testing::page_walk_cases(entity_page_marked, "entities", morvane::testing::PageMarks::next_mark,
                                                         extractors::kMaxExtractedItems);
  cases.insert(cases.end(), shapes.begin(), shapes.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({"POST /graphql"}, c.pages);
    NewrelicSourceMetadataExtractor extractor("refresh-1", "newrelic", kNewRelicKey, kNewRelicAccount);
    const CollectedModels kept = extractor.extract_entity();
    // The assets stored must match the count kept, so a failure part-way still stores what was
    // read.
    EXPECT_EQ(extractor.get_collected_assets(core::protos::NEW_RELIC_ENTITY).size(), c.kept) << c.name;
    expect_walk(c, kept, step_failure(extractor, "extract_entity"));
  }
}

// A listing that counts its items says, when cut at the bound, how many were
// left unlisted.
TEST_F(CloudFailures, NewRelicPoliciesCutAtTheBoundSayHowManyWereLeft) {
  Json pages = Json::array();
  // Six pages of 1000 policies, with totalCount 6200. Cut at 5000, the walk must report 6200 −
  // 5000 = 1200 left.
  for (int first = 0; first <= 5000; first += 1000) {
    Json policies = Json::array();
    for (int index = first; index < first + 1000; ++index) policies.push_back({{"id", std::to_string(index)}});
    const Json search = {{"policies", policies}, {"nextCursor", "p" + std::to_string(first)}, {"totalCount", 6200}};
    pages.push_back(ok({{"data", {{"actor", {{"account", {{"alerts", {{"policiesSearch", search}}}}}}}}}}));
  }
  serve({"POST /graphql"}, pages);
  NewrelicSourceMetadataExtractor extractor("refresh-1", "newrelic", kNewRelicKey, kNewRelicAccount);
  const CollectedModels kept = extractor.extract_policy();
  expect_walk({"counted", pages, 5000, {"stopped at 5000 policies; 1200 more were not listed"}}, kept,
              step_failure(extractor, "extract_policy"));
}

// ------------------------------------------------ Google Cloud Monitoring

Json google_words(const std::string& words) {
  // A Google error body: code 403, status PERMISSION_DENIED and the given message.
  return Json{{"error", {{"code", 403}, {"message", words}, {"status", "PERMISSION_DENIED"}}}};
}

Connector gcm_connector() {
  // The service account is read from the global at the moment the connector is built.
  return keyed(core::protos::GCM, "gcm",
               {{core::protos::GCM_PROJECT_ID, "acme-ops"},
                {core::protos::GCM_SERVICE_ACCOUNT_JSON, g_service_account}});
}

void gcm_test() { GcmApiProcessor("acme-ops", g_service_account).test_connection(); }

void gcm_mql() {
  GcmTask task;
  task.set_type(GcmTask::MQL_EXECUTION);
  task.mutable_mql_execution()->mutable_query()->set_value("fetch k8s_container | within 1h");
  const Connector connector = gcm_connector();
  (void)first_result(GcmSourceManager().execute_mql_execution(hour(), task, &connector));
}

void gcm_logs() {
  GcmTask task;
  task.set_type(GcmTask::FILTER_LOG_EVENTS);
  task.mutable_filter_log_events()->mutable_filter_query()->set_value("severity=ERROR");
  const Connector connector = gcm_connector();
  (void)first_result(GcmSourceManager().execute_filter_log_events(hour(), task, &connector));
}

// Google leaves an empty list out of its answer: {} is its own empty
// answer, and JSON of another shape is a list where an object belongs.
TEST_F(CloudFailures, CloudMonitoringTellsEveryFailureOfItsTestQueryAndLogs) {
  // The third argument is the JSON of another shape for Google: an array where an object belongs.
  const auto cases = morvane::testing::vendor_shape_failure_cases(google_words, "a JSON object", Json::array({1}));
  {
    SCOPED_TRACE("connection test");
    expect_table(cases, {"GET " + kMetricDescriptors}, [](const Json&) { gcm_test(); },
                 ok({{"metricDescriptors", Json::array({{{"type", "compute.googleapis.com/instance/cpu"}}})}}));
  }
  {
    SCOPED_TRACE("MQL query");
    // {} is Google's own empty answer and must count as success.
    expect_table(cases, {"POST " + kMqlQuery}, [](const Json&) { gcm_mql(); }, ok(Json::object()));
  }
  {
    SCOPED_TRACE("log entries");
    expect_table(cases, {"POST " + kLogEntries}, [](const Json&) { gcm_logs(); }, ok(Json::object()));
  }
}

//! A Datadog log search answered with `logs` and the meta of a search cut
//! short: status "timeout" and a warning.
Json datadog_cut_search(const Json& logs) {
  // The search status is "timeout" and a warning names a missing index. With logs present, this is
  // a partial answer.
  return ok({{"data", logs},
             {"meta",
              {{"status", "timeout"},
               {"elapsed", 30000},
               {"warnings",
                {{{"code", "unknown_index"},
                  {"title", "One or several indexes are missing or invalid, results hold data from the other indexes"},
                  {"detail", "unknown index: main-eu"}}}}}}});
}

// Errors a vendor reports inside a 200 answer, and a success answer of
// another shape, are failures in the vendor's words, never "no data".
TEST_F(CloudFailures, ErrorsInsideA200AreFailuresInTheVendorsWords) {
  struct Row {
    std::string name;
    std::string route;
    Json answer;
    std::function<void()> call;
    std::vector<std::string> told;
  };
  // Each row pairs one route, its 200 answer and a call with the parts its error must contain.
  const std::vector<Row> rows = {
      {"Datadog query with status error", "GET /api/v1/query",
       ok({{"status", "error"}, {"res_type", "time_series"}, {"series", Json::array()},
           {"error", "Error parsing query: unable to parse avg:cpu{: Rule 'scope_expr' didn't match"}}),
       [] { datadog_generic_query(); }, {"200 with an error", "Error parsing query"}},
      {"MQL query with partial errors", "POST " + kMqlQuery,
       ok({{"timeSeriesDescriptor", Json::object()},
           {"partialErrors", {{{"code", 3}, {"message", "Line 1: Table 'k8s_containr' not found"}}}}}),
       [] { gcm_mql(); }, {"with errors", "Table 'k8s_containr' not found"}},
      {"MQL answer of another shape", "POST " + kMqlQuery, ok({{"results", Json::array()}}), [] { gcm_mql(); },
       {"not a query result", "results"}},
      {"descriptor listing of another shape", "GET " + kMetricDescriptors, ok({{"descriptors", Json::array()}}),
       [] { gcm_test(); }, {"not a list of metric descriptors"}},
      {"Datadog log search that timed out", "POST /api/v2/logs/events/search", datadog_cut_search(Json::array()),
       [] { datadog_logs(); }, {"Datadog's answer is partial", "\"timeout\"", "One or several indexes are missing"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serve({row.route}, row.answer);
    const Json told = morvane::testing::outcome_of(row.call);
    // A missing "success" reads as true, so an outcome that never says it failed fails this check.
    EXPECT_EQ(told.value("success", true), false) << told.dump();
    for (const auto& part : row.told) EXPECT_NE(told.value("error", "").find(part), std::string::npos) << told.dump();
  }
}

// A search Datadog cut short still lists the logs it found: they are the
// result, with what Datadog said is missing told beside them.
TEST_F(CloudFailures, ADatadogSearchCutShortKeepsItsLogsAndSaysSo) {
  serve({"POST /api/v2/logs/events/search"},
        datadog_cut_search(Json::array({{{"id", "L1"}, {"type", "log"}, {"attributes", {{"message", "boom"}}}}})));
  DatadogTask task;
  task.set_type(DatadogTask::LOG_QUERY_EXECUTION);
  task.mutable_log_query_execution()->mutable_query()->set_value("status:error");
  const Json result = first_result(run_datadog(task));
  EXPECT_EQ(result["logs"]["rows"].size(), 1u) << result.dump();
  // partial_answer holds the search's status and the warning's detail. A link is still given.
  const std::string partial = result["metadata"].value("partial_answer", "");
  EXPECT_NE(partial.find("\"timeout\""), std::string::npos) << result.dump();
  EXPECT_NE(partial.find("unknown index: main-eu"), std::string::npos) << result.dump();
  EXPECT_TRUE(result["metadata"].contains("link")) << result.dump();
}

//! A page of `count` metric descriptors from `first`, naming a next page
//! when `more`.
Json descriptor_page(int first, int count, bool more) {
  // Example: descriptor_page(0, 2, true) lists m0 and m1 with the next token "t2".
  Json descriptors = Json::array();
  for (int index = first; index < first + count; ++index) {
    descriptors.push_back({{"type", "custom.googleapis.com/m" + std::to_string(index)}});
  }
  Json page = {{"metricDescriptors", descriptors}};
  if (more) page["nextPageToken"] = "t" + std::to_string(first + count);
  return ok(page);
}

// The descriptor walk: one bound across its pages, and a failed or foreign
// page recorded with everything read before it kept.
TEST_F(CloudFailures, MetricDescriptorsAreWalkedToTheirEndOrTheBound) {
  Json past_bound = Json::array();
  for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(descriptor_page(first, 1000, true));
  const Json page = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  Json long_token = descriptor_page(0, 2, true);
  // 1024 × 1024 = 1048576 bytes, far past the 65536-byte limit. The walk stops after page 1 with
  // its 2 descriptors kept.
  long_token["json"]["nextPageToken"] = std::string(1024 * 1024, 't');
  const std::vector<WalkCase> cases = {
      {"three pages to the end", {descriptor_page(0, 2, true), descriptor_page(2, 2, true), descriptor_page(4, 1, false)},
       5, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 metric descriptors"}},
      {"a later page fails",
       {descriptor_page(0, 2, true), {{"status", 500}, {"json", google_words("Backend unavailable")}}},
       2,
       {"page 2 of metric descriptors failed after 2 were listed", "500", "Backend unavailable"}},
      {"an HTML page mid-walk", {descriptor_page(0, 2, true), page}, 2, {"page 2", "HTML page", "Sign in to continue"}},
      {"a next-page mark too long", {long_token, descriptor_page(2, 2, false)}, 2,
       {"page 1 gives a next-page mark of 1048576 bytes, longer than the 65536 a mark may have"}},
  };
  for (const auto& c : cases) {
    serve({"GET " + kMetricDescriptors}, c.pages);
    GcmSourceMetadataExtractor extractor("refresh-1", "gcm", "acme-ops", g_service_account);
    const CollectedModels kept = extractor.extract_metric_descriptors();
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GCM_METRIC).size(), c.kept) << c.name;
    expect_walk(c, kept, step_failure(extractor, "extract_metric_descriptors"));
  }
}

// -------------------------------------------------------------------- AWS

//! AWS words its refusals as XML (the query protocol) or as JSON with
//! `__type` and `message`; the fake answers one body on every call.
Json aws_json_words(const std::string& words) {
  // The JSON-protocol refusal, with __type and message.
  return Json{{"__type", "com.amazon.coral.service#AccessDeniedException"}, {"message", words}};
}
// The query-protocol refusal as an XML string body.
Json aws_xml_words(const std::string& words) {
  return Json("<ErrorResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><Error><Type>Sender</Type>"
              "<Code>AccessDenied</Code><Message>" + words + "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>");
}

AWSBoto3ApiProcessor::Options aws_options(const std::string& endpoint) {
  // Only the endpoint is set; every other option keeps its default.
  AWSBoto3ApiProcessor::Options options;
  options.endpoint = endpoint;
  return options;
}

void aws_test(const std::string& endpoint) {
  // A CloudWatch connector in eu-west-1 with the test keys.
  const Connector connector =
      morvane::testing::aws_test_connector(core::protos::CLOUDWATCH, kAwsAccess, kAwsSecret, "eu-west-1");
  (void)CloudwatchSourceManager(aws_options(endpoint)).test_connector(connector);
}

void aws_metric(const std::string& endpoint) {
  CloudwatchTask task;
  task.set_type(CloudwatchTask::METRIC_EXECUTION);
  auto* metric = task.mutable_metric_execution();
  metric->mutable_namespace_()->set_value("AWS/EC2");
  metric->mutable_metric_name()->set_value("CPUUtilization");
  const Connector connector =
      morvane::testing::aws_test_connector(core::protos::CLOUDWATCH, kAwsAccess, kAwsSecret, "eu-west-1");
  (void)first_result(CloudwatchSourceManager(aws_options(endpoint)).execute_metric_execution(hour(), task, &connector));
}

void aws_alarms(const std::string& endpoint) {
  CloudwatchTask task;
  task.set_type(CloudwatchTask::FETCH_ALARMS);
  // Creating the empty fetch_alarms field selects its case in the task.
  task.mutable_fetch_alarms();
  const Connector connector =
      morvane::testing::aws_test_connector(core::protos::CLOUDWATCH, kAwsAccess, kAwsSecret, "eu-west-1");
  (void)first_result(CloudwatchSourceManager(aws_options(endpoint)).execute_fetch_alarms(hour(), task, &connector));
}

//! A query-protocol answer of `action` holding `result`.
Json aws_xml(const std::string& action, const std::string& result) {
  // Example: for the action ListMetrics, the body is <ListMetricsResponse
  // …><ListMetricsResult>…</ListMetricsResult></ListMetricsResponse>, served as text/xml.
  return {{"status", 200},
          {"headers", {{"Content-Type", "text/xml"}}},
          {"body", "<" + action + "Response xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><" + action +
                       "Result>" + result + "</" + action + "Result></" + action + "Response>"}};
}

// The connection test's eight checks each meet the row; the test passing is
// shown where each check has its own answer (cloudwatch_toolkit_test).
TEST_F(CloudFailures, AwsTellsEveryFailureOfItsTestMetricsAndAlarms) {
  {
    SCOPED_TRACE("connection test");
    // Served on "/", with nullptr as the empty answer.
    expect_table(morvane::testing::vendor_shape_failure_cases(aws_json_words, "answer of"), {"/"},
                 [&](const Json& answer) { aws_test(aws_endpoint(answer)); }, nullptr);
  }
  // The XML rows expect the action name in their texts. The malformed-JSON row instead expects the
  // status, the action and the start of the broken body.
  auto xml_cases = morvane::testing::vendor_shape_failure_cases(aws_xml_words, "answer of GetMetricStatistics");
  for (auto& c : xml_cases) {
    if (c.name == "malformed JSON") c.told = {"200", "answer of GetMetricStatistics", "{\"data\""};
  }
  {
    SCOPED_TRACE("metric statistics");
    expect_table(xml_cases, {"POST /"}, [&](const Json& answer) { aws_metric(aws_endpoint(answer)); },
                 aws_xml("GetMetricStatistics", "<Datapoints/><Label>CPUUtilization</Label>"));
  }
  // The same rows are reused for alarms by renaming the action in each expected part.
  for (auto& c : xml_cases) {
    for (auto& part : c.told) {
      if (part == "answer of GetMetricStatistics") part = "answer of DescribeAlarms";
    }
  }
  {
    SCOPED_TRACE("alarms");
    expect_table(xml_cases, {"POST /"}, [&](const Json& answer) { aws_alarms(aws_endpoint(answer)); },
                 aws_xml("DescribeAlarms", "<MetricAlarms/><CompositeAlarms/>"));
  }
}

//! A ListMetrics page of `count` metrics from `first`, naming a next page
//! when `more`.
Json metrics_page(int first, int count, bool more) {
  // Example: metrics_page(0, 2, true) lists m0 and m1 with the next token "t2".
  std::string members;
  for (int index = first; index < first + count; ++index) {
    members += "<member><MetricName>m" + std::to_string(index) + "</MetricName><Dimensions/></member>";
  }
  return aws_xml("ListMetrics", "<Metrics>" + members + "</Metrics>" +
                                    (more ? "<NextToken>t" + std::to_string(first + count) + "</NextToken>" : ""));
}

// The metric walk goes over every namespace under one bound: a failed or
// foreign page is recorded with the metrics read before it kept and stored.
TEST_F(CloudFailures, CloudwatchMetricsAreWalkedToTheirEndOrTheBound) {
  Json past_bound = Json::array();
  // Six full pages of 1000; the walk must stop at 5000.
  for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(metrics_page(first, 1000, true));
  const Json page = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  // The last page answers every later namespace: empty, or the same failure.
  const std::vector<WalkCase> cases = {
      {"three pages to the end", {metrics_page(0, 2, true), metrics_page(2, 2, true), metrics_page(4, 1, false),
                                  metrics_page(0, 0, false)}, 5, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 metrics"}},
      {"a later page fails",
       {metrics_page(0, 2, true), {{"status", 500}, {"body", aws_xml_words("Service unavailable")}}},
       2,
       {"page 2 of metrics failed after 2 were listed", "500", "Service unavailable"}},
      {"an HTML page mid-walk", {metrics_page(0, 2, true), page}, 2, {"page 2", "HTML page", "Sign in to continue"}},
  };
  for (const auto& c : cases) {
    serve({"POST /cloudwatch/"}, c.pages);
    // The extractor is aimed at the fake through its port. The region is fixed at eu-west-1.
    CloudwatchSourceMetadataExtractor extractor("refresh-1", "aws", "eu-west-1", kAwsAccess, kAwsSecret, {}, {},
                                                aws_options(aws_endpoint(Json::object())));
    const CollectedModels gathered = extractor.extract_metric();
    CollectedModels metrics = CollectedModels::object();
    // Flattens namespace → region → name into keys of the form "namespace/name", so the walk is
    // checked across every namespace at once.
    for (const auto& [name_space, regions] : gathered.items()) {
      for (const auto& [name, metric] : regions["eu-west-1"].items()) metrics[name_space + "/" + name] = metric;
    }
    // The stored assets must equal exactly what the step returned.
    EXPECT_EQ(Json(extractor.get_collected_assets(core::protos::CLOUDWATCH_METRIC)), Json(gathered)) << c.name;
    expect_walk(c, metrics, step_failure(extractor, "extract_metric"));
  }
}

// The region's log groups and its alarms: each listing one walk under one
// bound, a failed or foreign page recorded with what was read before kept.
TEST_F(CloudFailures, CloudwatchLogGroupsAndAlarmsAreWalkedToTheirEndOrTheBound) {
  // One listing's step name, route, noun in messages, page builder, walk, item count and refusal
  // answer.
  struct Listing {
    std::string step;
    std::string route;
    std::string what;
    std::function<Json(int first, int count, bool more)> page;
    std::function<CollectedModels(CloudwatchSourceMetadataExtractor&)> walk;
    //! How many items the gathered models hold.
    std::function<size_t(const CollectedModels&)> count;
    Json refusal;
  };
  const std::vector<Listing> listings = {
      {"extract_log_groups", "POST /logs/", "log groups",
       [](int first, int count, bool more) {
         Json groups = Json::array();
         for (int index = first; index < first + count; ++index) {
           groups.push_back({{"logGroupName", "/aws/g" + std::to_string(index)}});
         }
         Json page = {{"logGroups", groups}};
         if (more) page["nextToken"] = "t" + std::to_string(first + count);
         return ok(page);
       },
       [](CloudwatchSourceMetadataExtractor& extractor) { return extractor.extract_log_groups(); },
       [](const CollectedModels& gathered) {
         // Counts eu-west-1's log groups, or 0 when the region is missing.
         return gathered.contains("eu-west-1") ? gathered["eu-west-1"]["log_groups"].size() : size_t{0};
       },
       {{"status", 500}, {"json", aws_json_words("Service unavailable")}}},
      {"extract_alarms", "POST /cloudwatch/", "alarms",
       [](int first, int count, bool more) {
         std::string members;
         for (int index = first; index < first + count; ++index) {
           members += "<member><AlarmName>a" + std::to_string(index) + "</AlarmName></member>";
         }
         return aws_xml("DescribeAlarms", "<MetricAlarms>" + members + "</MetricAlarms><CompositeAlarms/>" +
                                              (more ? "<NextToken>t" + std::to_string(first + count) + "</NextToken>"
                                                    : ""));
       },
       [](CloudwatchSourceMetadataExtractor& extractor) { return extractor.extract_alarms(); },
       [](const CollectedModels& gathered) { return gathered.size(); },
       {{"status", 500}, {"body", aws_xml_words("Service unavailable")}}},
  };
  const Json html = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing.step);
    Json past_bound = Json::array();
    // Six full pages of 1000 for each listing; the walk must stop at 5000.
    for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(listing.page(first, 1000, true));
    const std::vector<WalkCase> cases = {
        {"three pages to the end",
         {listing.page(0, 2, true), listing.page(2, 2, true), listing.page(4, 1, false)}, 5, {}},
        {"more than the bound", past_bound, 5000, {"stopped at 5000 " + listing.what}},
        {"a later page fails",
         {listing.page(0, 2, true), listing.refusal},
         2,
         {"page 2 of " + listing.what + " failed after 2 were listed", "500", "Service unavailable"}},
        {"an HTML page mid-walk", {listing.page(0, 2, true), html}, 2, {"page 2", "HTML page", "Sign in to continue"}},
    };
    for (const auto& c : cases) {
      serve({listing.route}, c.pages);
      CloudwatchSourceMetadataExtractor extractor("refresh-1", "aws", "eu-west-1", kAwsAccess, kAwsSecret, {}, {},
                                                  aws_options(aws_endpoint(Json::object())));
      const CollectedModels gathered = listing.walk(extractor);
      EXPECT_EQ(listing.count(gathered), c.kept) << c.name;
      const std::string failure = step_failure(extractor, listing.step);
      // When a row expects no failure text, the step must record none.
      if (c.told.empty()) {
        EXPECT_EQ(failure, "") << c.name;
      }
      for (const auto& part : c.told) EXPECT_NE(failure.find(part), std::string::npos) << c.name << ": " << failure;
    }
  }
}

// The region's EKS clusters: one walk under one bound, a failed or foreign
// page recorded with the names read before it kept.
TEST_F(CloudFailures, EksClustersAreWalkedToTheirEndOrTheBound) {
  const auto page = [](int first, int count, bool more) {
    Json names = Json::array();
    // Example: page(0, 2, true) names c0 and c1 with the next token "t2".
    for (int index = first; index < first + count; ++index) names.push_back("c" + std::to_string(index));
    Json answer = {{"clusters", names}};
    if (more) answer["nextToken"] = "t" + std::to_string(first + count);
    return ok(answer);
  };
  Json past_bound = Json::array();
  for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(page(first, 1000, true));
  const Json html = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  const std::vector<WalkCase> cases = {
      {"three pages to the end", {page(0, 2, true), page(2, 2, true), page(4, 1, false)}, 5, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 clusters"}},
      {"a later page fails",
       {page(0, 2, true), {{"status", 500}, {"json", {{"message", "Service unavailable"}}}}},
       2,
       {"page 2 of clusters failed after 2 were listed", "500", "Service unavailable"}},
      {"an HTML page mid-walk", {page(0, 2, true), html}, 2, {"page 2", "HTML page", "Sign in to continue"}},
  };
  for (const auto& c : cases) {
    serve({"GET /clusters"}, c.pages);
    EKSApiProcessor::Options options;
    options.endpoint = aws_endpoint(Json::object());
    // Fields the test does not use are left as empty strings.
    EksSourceMetadataExtractor extractor("refresh-1", "eks", "eu-west-1", "", kAwsAccess, kAwsSecret, "", "", options);
    const CollectedModels gathered = extractor.extract_clusters();
    CollectedModels names = CollectedModels::object();
    if (gathered.contains("eu-west-1")) {
      // Cluster names become keys, so they are counted the way expect_walk expects.
      for (const auto& name : gathered["eu-west-1"]["clusters"]) names[name.get<std::string>()] = true;
    }
    expect_walk(c, names, step_failure(extractor, "extract_clusters"));
  }
}

// ------------------------------------------------- calls that wait

// A service that never answers is a time-out, and a port where nothing
// listens a refused connection, never an empty answer. New Relic tries a
// refused read again after a pause, so its closed-port rows wait here too;
// the calls wait side by side, so the waits are waited for once.
TEST_F(CloudFailures, ASilentServiceAndAClosedPortAreToldApartForEveryCall) {
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
  // Every time-out is capped at 3000 ms, so each stalled call ends within a few seconds.
  const morvane::testing::ScopedEnv cap("MORVANE_TEST_TIMEOUT_CAP_MS", "3000");
  // Retries happen at once, with no pause. The pause is restored at the end of the test.
  toolkit::set_retry_sleep([](std::chrono::seconds) {});
  const Json stall = {{"stall", true}};
  // One stalled answer on every route these calls use.
  serve({"GET /api/v1/validate", "POST /api/v2/logs/events/search", "POST /graphql", "GET " + kMetricDescriptors,
         "POST " + kMqlQuery, "POST " + kLogEntries, "/"},
        stall);
  // Extends the existing redirect list with the nowhere host, pointed at the closed port.
  const morvane::testing::ScopedEnv nowhere(
      "MORVANE_TEST_CONNECT_TO", std::string(std::getenv("MORVANE_TEST_CONNECT_TO")) + "," + kNewRelicNowhere +
                                     ":443:127.0.0.1:" + std::to_string(closed_.port()));
  // No closed_port flag is set, so this is the fake's port, which stalls.
  const std::string aws = aws_endpoint(stall);
  struct Call {
    std::string name;
    std::function<void()> run;
    std::string told;
  };
  const std::vector<Call> calls = {
      {"Datadog test", [] { datadog_test(); }, "time-out"},
      {"Datadog logs", [] { datadog_logs(); }, "time-out"},
      {"New Relic test", [] { new_relic_test(); }, "time-out"},
      {"New Relic NRQL", [] { new_relic_nrql(); }, "time-out"},
      {"New Relic conditions", [] { new_relic_conditions(); }, "time-out"},
      {"New Relic test, closed port", [] { new_relic_test(kNewRelicNowhere); }, "connect"},
      {"New Relic NRQL, closed port", [] { new_relic_nrql(kNewRelicNowhere); }, "connect"},
      {"New Relic conditions, closed port", [] { new_relic_conditions(kNewRelicNowhere); }, "connect"},
      {"Cloud Monitoring test", [] { gcm_test(); }, "time-out"},
      {"Cloud Monitoring MQL", [] { gcm_mql(); }, "time-out"},
      {"Cloud Monitoring logs", [] { gcm_logs(); }, "time-out"},
      {"AWS test", [&] { aws_test(aws); }, "time-out"},
      {"AWS metric", [&] { aws_metric(aws); }, "time-out"},
      {"AWS alarms", [&] { aws_alarms(aws); }, "time-out"},
  };
  std::vector<std::future<Json>> running;
  for (const auto& call : calls) {
    // Each call runs on its own thread via launch::async. The futures stay in call order, so each
    // index matches its call, and `call` refers into the vector, which outlives every get().
    running.push_back(std::async(std::launch::async, [&call] { return morvane::testing::outcome_of(call.run); }));
  }
  for (size_t index = 0; index < calls.size(); ++index) {
    // get() waits for that call. The total wait is about the longest single call, not the sum of
    // all of them.
    const Json told = running[index].get();
    EXPECT_EQ(told.value("success", true), false) << calls[index].name << ": " << told.dump();
    const std::string error = told.value("error", "");
    EXPECT_NE(error.find(calls[index].told), std::string::npos) << calls[index].name << ": " << error;
  }
  toolkit::set_retry_sleep({});
}

}  // namespace
}  // namespace cloud_failures_test
}  // namespace morvane::toolkit
