// The worker's refresh and index methods through its dispatcher: the
// preconditions and their texts, a Grafana refresh against the loopback fake
// (the result's key order, decimal-text model types in the order first
// stored, the request id), a refused Grafana, Kubernetes without an entry
// through the real kubectl, the step runner on a scripted extractor, and the
// index methods on a data directory of the test's own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_cli.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/bridge_process.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dispatcher.h"
#include "worker/refresh/refresh_methods.h"

namespace morvane::worker {
namespace refresh_methods_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::FakeVendor;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

// A distinctive key text, so TearDown's search of the log for it can only match if the key itself
// was written there.
constexpr std::string_view kGrafanaKey = "glsa_refresh_key_never_logged";

// Builds one fake route's reply: the HTTP status, 200 unless given, and the JSON body, as in
// answer({{"message", "invalid API key"}}, 401).
OrderedJson answer(OrderedJson body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }

//! A Grafana with one folder, two dashboards, two data sources and one rule.
OrderedJson grafana_routes() {
  // Keys are "METHOD path". Search lists a folder and two dashboards, and only the two dash-db
  // entries have detail routes. Of the two data sources only "prom" is of type prometheus, and the
  // ruler answer holds one group with one rule. That gives the counts expected below: 2 + 2 + 1 +
  // 1 = 6.
  return {
      {"GET /api/search",
       answer(OrderedJson::array({{{"uid", "ops"}, {"title", "Ops"}, {"type", "dash-folder"}},
                           {{"uid", "api"}, {"title", "API"}, {"type", "dash-db"}},
                           {{"uid", "db"}, {"title", "DB"}, {"type", "dash-db"}}}))},
      {"GET /api/dashboards/uid/api", answer({{"dashboard", {{"uid", "api"}, {"title", "API"}}}})},
      {"GET /api/dashboards/uid/db", answer({{"dashboard", {{"uid", "db"}, {"title", "DB"}}}})},
      {"GET /api/datasources", answer(OrderedJson::array({{{"uid", "prom"}, {"type", "prometheus"}},
                                                   {{"uid", "logs"}, {"type", "loki"}}}))},
      {"GET /api/ruler/grafana/api/v1/rules",
       answer({{"ops", OrderedJson::array({{{"name", "g"}, {"rules", OrderedJson::array({{{"grafana_alert", {{"uid", "r1"}}}}})}}})}})},
  };
}

// Returns the keys in the object's own iteration order, which is what the key-order checks
// compare.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Keeps the assets' order, so tests can check the order stored. Each element must carry a "uid"
// text.
std::vector<std::string> uids_of(const OrderedJson& assets) {
  std::vector<std::string> uids;
  for (const auto& asset : assets) uids.push_back(asset["uid"]);
  return uids;
}

// test_, call and failure_of come from DispatcherCalls. This fixture adds credential loading, log
// search and a Grafana entry, and every subclass inherits its TearDown checks.
class RefreshMethods : public ::testing::Test, protected worker::testing::DispatcherCalls {
 protected:
  // Replaces the context's credentials with one shared, immutable document. Until the first load,
  // the refresh methods answer "Credentials not loaded".
  void load(OrderedJson credentials) { test_.context.credentials.set(std::make_shared<const OrderedJson>(std::move(credentials))); }
  // Searches the whole log written so far, so a line logged by an earlier call in the same test
  // still matches.
  bool logged(const std::string& text) const { return test_.log_file.content().find(text) != std::string::npos; }
  // ssl_verify is given as the text "true", as a credentials file would hold it.
  OrderedJson grafana_entry(const std::string& url) const {
    return OrderedJson{{"type", "GRAFANA"}, {"grafana_host", url}, {"grafana_api_key", kGrafanaKey}, {"ssl_verify", "true"}};
  }
  // Runs after every test of this fixture and of IndexMethods, whether it passed or failed.
  void TearDown() override {
    EXPECT_FALSE(logged(std::string(kGrafanaKey)));
    // Progress and payloads go to the log; the protocol output stays empty.
    EXPECT_EQ(test_.output_file.content(), "");
  }

  // One directory per test. It holds the fake vendors' files, the kubeconfig, and for IndexMethods
  // the data directory.
  TempDir dir_{"morvane-refresh"};
};

// Every case here must fail in the dispatcher before any vendor is contacted; no fake vendor
// exists in this test.
TEST_F(RefreshMethods, PreconditionsFailBeforeAnyExtraction) {
  EXPECT_EQ(failure_of("refresh_connector_index", {{"source", "grafana"}}), "Credentials not loaded");
  EXPECT_EQ(failure_of("refresh_individual_connector_index", {{"connector_type", "grafana"}}), "Credentials not loaded");
  // An empty credentials object counts as not loaded, even for kubernetes, which otherwise needs
  // no entry of its own.
  load(OrderedJson::object());
  EXPECT_EQ(failure_of("refresh_connector_index", {{"source", "kubernetes"}}), "Credentials not loaded");

  // One entry of an unknown type, one known kind without an extractor, and one entry with no
  // fields at all.
  load({{"grafana", {{"type", "NOT_A_KIND"}}}, {"gcp", {{"type", "GCP"}, {"project_id", "p"}}}, {"nothing", {}}});
  struct Case {
    const char* method;
    OrderedJson params;
    std::string text;
  };
  // Without a source the method falls back to 'sentry'. connector_type is lower-cased before
  // lookup ("Datadog" becomes datadog, "NOTHING" becomes nothing), and an empty text counts as
  // missing.
  const Case cases[] = {
      {"refresh_connector_index", OrderedJson::object(), "Source 'sentry' not configured in credentials"},
      {"refresh_connector_index", {{"source", "datadog"}}, "Source 'datadog' not configured in credentials"},
      {"refresh_connector_index", {{"source", "grafana"}},
       "Index refresh failed: Invalid type in credential yaml for connector: grafana"},
      {"refresh_connector_index", {{"source", "gcp"}},
       "Index refresh failed: Metadata extractor not implemented for source: gcp"},
      {"refresh_connector_index", {{"source", "nothing"}},
       "Index refresh failed: Metadata extractor not implemented for source: nothing"},
      {"refresh_individual_connector_index", OrderedJson::object(), "connector_type parameter is required"},
      {"refresh_individual_connector_index", {{"connector_type", ""}}, "connector_type parameter is required"},
      {"refresh_individual_connector_index", {{"connector_type", "Datadog"}},
       "Source 'datadog' not configured in credentials"},
      {"refresh_individual_connector_index", {{"connector_type", "NOTHING"}},
       "Individual index refresh failed: Metadata extractor not implemented for source: nothing"},
  };
  // SCOPED_TRACE names the method and parameters of whichever case fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(failure_of(c.method, c.params), c.text);
  }
  // The individual refresh logs its request, with the id already lower-cased, before the
  // configuration check fails.
  EXPECT_TRUE(logged("🔄 Individual refresh requested for connector: datadog"));
}

TEST_F(RefreshMethods, AGrafanaRefreshAnswersEveryAssetByModelTypeInTheOrderStored) {
  // Serves grafana_routes on a loopback port, with its files under dir_.
  FakeVendor grafana(dir_.path(), {{"routes", grafana_routes()}});
  load({{"grafana", grafana_entry(grafana.url())}});
  const OrderedJson result = call("refresh_connector_index", {{"source", "grafana"}});

  // Key order is part of the reply, so the whole sequence is compared, not just the presence of
  // each key.
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"success", "source", "request_id", "total_count",
                                                       "assets_summary", "assets_by_model_type", "errors"}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["source"], "grafana");
  // The request id is the prefix "refresh-index-" followed by eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(result["request_id"].get<std::string>(), std::regex("refresh-index-[0-9a-f]{8}")))
      << result["request_id"];
  // Dashboards (302) were stored first, then data sources (301), rules (305)
  // and Prometheus data sources (304): the order stored, not the numbers'.
  const OrderedJson& by_type = result["assets_by_model_type"];
  EXPECT_EQ(keys_of(by_type), (std::vector<std::string>{"302", "301", "305", "304"}));
  // The "ops" folder is not a dashboard, so only api and db are stored, in search order.
  EXPECT_EQ(uids_of(by_type["302"]), (std::vector<std::string>{"api", "db"}));
  // Each dashboard's metadata is the body of its detail route, so the title comes from
  // /api/dashboards/uid/api.
  EXPECT_EQ(by_type["302"][0]["metadata"]["dashboard"]["title"], "API");
  EXPECT_EQ(uids_of(by_type["301"]), (std::vector<std::string>{"prom", "logs"}));
  // The summary counts per model type in the same stored order and adds up to total_count: 2 + 2 +
  // 1 + 1 = 6.
  EXPECT_EQ(result["assets_summary"], (OrderedJson{{"302", 2}, {"301", 2}, {"305", 1}, {"304", 1}}));
  EXPECT_EQ(result["total_count"], 6);
  EXPECT_EQ(result["errors"], OrderedJson::array());

  // Numbered mode logs each of the four steps as [n/4] and prints the vendor name in the final
  // count.
  for (const char* line : {"🔄 Starting asset refresh for grafana with request_id: ", "🔍 [1/4] Fetching dashboards...",
                           "✅ Found 2 dashboards", "🔍 [4/4] Fetching Prometheus data sources...",
                           "✅ Grafana extraction complete: 6 total assets found", "📦 Model type 302: 2 assets"}) {
    EXPECT_TRUE(logged(line)) << line;
  }

  // The individual refresh: the id lower-cased, its own request id.
  const OrderedJson individual = call("refresh_individual_connector_index", {{"connector_type", "Grafana"}});
  // "Grafana" was lower-cased, so the same entry was found.
  EXPECT_EQ(individual["source"], "grafana");
  EXPECT_TRUE(std::regex_match(individual["request_id"].get<std::string>(),
                               std::regex("refresh-individual-[0-9a-f]{8}")));
  // Same fake vendor, so the individual refresh finds the same counts.
  EXPECT_EQ(individual["assets_summary"], result["assets_summary"]);
  // Two calls with identical parameters still get different request ids.
  EXPECT_NE(individual["request_id"], call("refresh_individual_connector_index", {{"connector_type", "grafana"}})["request_id"]);
}

TEST_F(RefreshMethods, ARefusedVendorIsNoSuccessAndEachStepTellsWhy) {
  const OrderedJson refused = answer({{"message", "invalid API key"}}, 401);
  // Only search and data sources have routes, both refused. The dashboard details and alert rules
  // have no route at all.
  FakeVendor grafana(dir_.path(), {{"routes", {{"/api/search", refused}, {"/api/datasources", refused}}}});
  load({{"grafana", grafana_entry(grafana.url())}});
  const OrderedJson result = call("refresh_connector_index", {{"source", "grafana"}});
  // Nothing was collected and steps failed, so the refresh is no success.
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["total_count"], 0);
  EXPECT_EQ(result["assets_by_model_type"], OrderedJson::object());
  std::vector<std::string> steps;
  // Each error names its step and carries a non-empty reason.
  for (const auto& error : result["errors"]) {
    steps.push_back(error["step"]);
    EXPECT_FALSE(error["error"].get<std::string>().empty());
  }
  // The alert rules' endpoints answer 404 here: alerting that cannot be
  // read is a failed step too, never "no rules".
  EXPECT_EQ(steps, (std::vector<std::string>{"extract_dashboards", "extract_data_source", "extract_alert_rules",
                                             "extract_prometheus_data_source"}))
      << result["errors"];
}

// Kubernetes goes by the user's own configuration, with or without an entry.
// This cluster knows only namespaces: the kinds it lacks are listed as
// errors and the refresh still succeeds.
TEST_F(RefreshMethods, KubernetesWithoutAnEntryRefreshesTheCurrentContext) {
  // A missing kubectl fails the test rather than skipping it.
  const std::string kubectl = morvane::testing::program_on_path("kubectl");
  if (kubectl.empty()) GTEST_FAIL() << "no kubectl on PATH: scripts/install-deps installs one";
  // More namespaces than a command tool's output holds (50,000 characters):
  // a listing is read whole.
  OrderedJson items = OrderedJson::array({{{"metadata", {{"name", "default"}}}}, {{"metadata", {{"name", "shop"}}}}});
  for (int team_idx = 0; team_idx < 400; ++team_idx) {
    items.push_back({{"metadata", {{"name", "team-" + std::to_string(team_idx)},
                                   {"annotations", {{"owner", std::string(150, 'o')}}}}}});
  }
  const OrderedJson namespaces{{"kind", "NamespaceList"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "1"}}},
                        {"items", items}};
  // The discovery routes (/version, /api, /apis with no groups, /api/v1 listing only namespaces)
  // tell kubectl that this server knows only namespaces.
  FakeVendor api(dir_.path(), {{"routes",
                                {{"/version", answer({{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.4"}})},
                                 {"/api", answer({{"kind", "APIVersions"}, {"versions", {"v1"}}})},
                                 {"/apis", answer({{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", OrderedJson::array()}})},
                                 {"/api/v1", answer({{"kind", "APIResourceList"},
                                                     {"groupVersion", "v1"},
                                                     {"resources", OrderedJson::array({{{"name", "namespaces"},
                                                                                 {"singularName", ""},
                                                                                 {"namespaced", false},
                                                                                 {"kind", "Namespace"},
                                                                                 {"verbs", {"get", "list"}}}})}})},
                                 {"GET /api/v1/namespaces", answer(namespaces)}}}});
  // A kubeconfig whose only context points at the fake server, with a token user, and is set as
  // current.
  const fs::path kubeconfig = dir_.path() / "kubeconfig";
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: "
                            << api.url() << "\nusers:\n- name: fake\n  user:\n    token: t\n"
                            << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
                            << "current-context: fake\n";
  // Points HOME at the test directory, so any files kubectl reads or writes under the home
  // directory stay inside it.
  ScopedEnv home("HOME", dir_.path().string());
  // KUBECONFIG makes kubectl use the file written above rather than any other configuration.
  ScopedEnv config("KUBECONFIG", kubeconfig.string());

  // Credentials must not be empty (see the preconditions test), so an unrelated Grafana entry is
  // loaded. The kubernetes refresh does not use it.
  load({{"grafana", grafana_entry("http://127.0.0.1:9")}});
  const OrderedJson result = call("refresh_connector_index", {{"source", "kubernetes"}});
  EXPECT_EQ(result["success"], true) << result;
  // Only namespaces (6001) were stored; the six failed kinds add no model type.
  EXPECT_EQ(keys_of(result["assets_by_model_type"]), std::vector<std::string>{"6001"});
  const auto uids = uids_of(result["assets_by_model_type"]["6001"]);
  // All 402 namespaces arrive, which shows the long listing was read whole.
  ASSERT_EQ(uids.size(), 402u) << result["errors"];
  // Namespaces keep the order the API listed them in.
  EXPECT_EQ(std::vector<std::string>(uids.begin(), uids.begin() + 3), (std::vector<std::string>{"default", "shop", "team-0"}));
  std::vector<std::string> steps;
  for (const auto& error : result["errors"]) steps.push_back(error["step"]);
  // Seven steps ran: namespaces succeeded and the six others failed, in step order.
  EXPECT_EQ(steps, (std::vector<std::string>{"extract_deployments", "extract_services", "extract_ingresses",
                                             "extract_statefulsets", "extract_replicasets", "extract_pod_autoscalers"}))
      << result["errors"];
  // The HPA step is the seventh and last, and it still ran after the earlier failures.
  EXPECT_TRUE(logged("🔍 [7/7] Fetching HPAs..."));
}

// The step runner on an extractor whose steps are scripted: a raising step
// is logged and listed where it happened, and the next step runs.
class ScriptedSteps : public ::testing::Test {
 protected:
  // Builds a uid-keyed object where each uid maps to {"name": uid}.
  static toolkit::CollectedModels models(std::initializer_list<const char*> uids) {
    toolkit::CollectedModels collected = toolkit::CollectedModels::object();
    for (const char* uid : uids) collected[uid] = {{"name", uid}};
    return collected;
  }
  // The step's method names it in errors ("extract_" + noun). The fetching, noun and error_noun
  // texts all use the same noun, so the logs read "Fetching alerts..." and "Error extracting
  // alerts: ...".
  static refresh::Step step(const char* noun, std::function<toolkit::CollectedModels(toolkit::SourceMetadataExtractor&)> run) {
    refresh::Step built;
    built.method = std::string("extract_") + noun;
    built.fetching = built.noun = built.error_noun = noun;
    built.run = std::move(run);
    return built;
  }
  // The extractor gets a fixed request id, a connector name and the GRAFANA connector type. vendor
  // "Test" is the name that appears in the completion log line.
  refresh::Plan plan(refresh::StepMode mode, std::vector<refresh::Step> steps) {
    refresh::Plan made;
    made.extractor = std::make_unique<toolkit::SourceMetadataExtractor>("refresh-index-00000000", "test-connector",
                                                                         core::protos::GRAFANA);
    made.mode = mode;
    made.steps = std::move(steps);
    made.vendor = "Test";
    return made;
  }
  // Runs a full refresh for source "test" with the same fixed request id, writing to this
  // fixture's log.
  OrderedJson run(refresh::Plan& made) {
    return refresh::run_refresh(test_.log, refresh::RefreshKind::full, "test", "refresh-index-00000000", made);
  }
  bool logged(const std::string& text) const { return test_.log_file.content().find(text) != std::string::npos; }

  // This fixture builds its own context, because it calls the step runner directly and not through
  // the dispatcher.
  worker::testing::TestContext test_;
};

TEST_F(ScriptedSteps, ARaisingStepAmongOthersIsListedAndTheRestKept) {
  using toolkit::SourceMetadataExtractor;
  auto made = plan(refresh::StepMode::numbered,
                   {step("dashboards",
                         [](SourceMetadataExtractor& e) {
                           // Stores a and b under the dashboard type, 302, which becomes the first
                           // key.
                           e.create_or_update_model_metadata(core::protos::GRAFANA_DASHBOARD, models({"a", "b"}));
                           return models({"a", "b"});
                         }),
                    step("alerts", [](SourceMetadataExtractor&) -> toolkit::CollectedModels {
                      // Numbered mode catches this, records the error at this step, and moves on
                      // to "sources".
                      throw std::runtime_error("connection reset");
                    }),
                    step("sources",
                         [](SourceMetadataExtractor& e) {
                           // Records a failure without throwing, so the step still stores and
                           // returns its model.
                           e.record_failure("extract_sources", "one source could not be read");
                           e.create_or_update_model_metadata(core::protos::GRAFANA_DATASOURCE, models({"s"}));
                           return models({"s"});
                         }),
                    // A kind stored again keeps its place with its last mapping.
                    step("more", [](SourceMetadataExtractor& e) {
                      e.create_or_update_model_metadata(core::protos::GRAFANA_DASHBOARD, models({"c"}));
                      return models({"c"});
                    })});
  const OrderedJson result = run(made);
  // Something was stored, so the errors do not make the refresh fail.
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(keys_of(result["assets_by_model_type"]), (std::vector<std::string>{"302", "301"}));
  EXPECT_EQ(uids_of(result["assets_by_model_type"]["302"]), std::vector<std::string>{"c"});
  // Stored totals count the last mapping per type: c under 302 and s under 301, so 1 + 1 = 2. The
  // log's "4 total assets" instead counts what the steps returned: 2 + 0 + 1 + 1.
  EXPECT_EQ(result["total_count"], 2);
  // A thrown error gets the prefix "Error extracting <noun>: ", while a recorded failure keeps its
  // text as given, in the order they happened.
  EXPECT_EQ(result["errors"], (OrderedJson::array({{{"step", "extract_alerts"}, {"error", "Error extracting alerts: connection reset"}},
                                            {{"step", "extract_sources"}, {"error", "one source could not be read"}}})));
  for (const char* line : {"🔍 [2/4] Fetching alerts...", "❌ Error extracting alerts: connection reset",
                           "🔍 [4/4] Fetching more...", "✅ Test extraction complete: 4 total assets found",
                           "📊 Collected 4 items"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
}

TEST_F(ScriptedSteps, NothingCollectedAndAFailureIsNoSuccess) {
  using toolkit::SourceMetadataExtractor;
  const auto raising = [](SourceMetadataExtractor&) -> toolkit::CollectedModels { throw std::runtime_error("401"); };
  const auto empty = [](SourceMetadataExtractor&) { return toolkit::CollectedModels::object(); };

  // Announced mode logs one "Extracting Test resources..." line instead of numbered steps.
  auto failed = plan(refresh::StepMode::announced, {step("EC2", raising)});
  const OrderedJson result = run(failed);
  // One step failed and nothing was collected, so the refresh is no success.
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["errors"], (OrderedJson::array({{{"step", "extract_EC2"}, {"error", "Error extracting EC2: 401"}}})));
  EXPECT_TRUE(logged("🔍 Extracting Test resources..."));

  // Nothing there and nothing wrong: an empty success.
  auto quiet = plan(refresh::StepMode::numbered, {step("dashboards", empty)});
  // No errors and no assets still counts as success.
  EXPECT_EQ(run(quiet)["success"], true);

  // A single call is not guarded: its failure fails the refresh.
  auto single = plan(refresh::StepMode::single, {step("projects", raising)});
  // Single mode lets the exception leave run_refresh instead of recording it.
  EXPECT_THROW(run(single), std::runtime_error);
}

// The index methods on a data directory of the test's own.
class IndexMethods : public RefreshMethods {
 protected:
  // Writes assets.db in dir_, the directory MORVANE_DATA_DIR names. The CREATE TABLE has no IF NOT
  // EXISTS, so this may be called once per test.
  void write_assets(const std::string& inserts) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "assets.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_type INTEGER NOT NULL, "
        "model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata TEXT, is_active INTEGER DEFAULT 1, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(connector_type, model_type, model_uid));" +
        inserts;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Members of the base class are built first, so dir_ exists before this variable points at it.
  ScopedEnv data_dir_{"MORVANE_DATA_DIR", dir_.path().string()};
};

TEST_F(IndexMethods, IndexAndStatsAnswerSuccessFirstThenTheStatistics) {
  // One Grafana dashboard (connector 28, model 302) and one Kubernetes namespace (connector 47,
  // model 6001).
  write_assets(
      "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, created_at, updated_at) VALUES "
      "(28, 302, 'api', '{\"dashboard\": {\"uid\": \"api\", \"title\": \"API\", \"panels\": []}}', 't', 't'),"
      "(47, 6001, 'shop', '{\"metadata\": {\"name\": \"shop\"}}', 't', 't');");
  // An assets.db alone is no index: the stats succeed but report that none exists and count zero
  // documents.
  const OrderedJson before = call("get_index_stats");
  EXPECT_EQ(before["success"], true);
  EXPECT_EQ(before["exists"], false);
  EXPECT_EQ(before["total_documents"], 0);

  // Rebuilds the index from assets.db, clearing first; the flag appears in the log as "True".
  const OrderedJson indexed = call("index_connector_assets", {{"clear_existing", true}});
  EXPECT_EQ(keys_of(indexed).front(), "success");
  EXPECT_EQ(indexed["success"], true) << indexed;
  // total_assets counts the two rows read from assets.db.
  EXPECT_EQ(indexed["total_assets"], 2);
  EXPECT_TRUE(logged("clear_existing=True"));

  const OrderedJson stats = call("get_index_stats");
  EXPECT_EQ(keys_of(stats).front(), "success");
  EXPECT_EQ(stats["exists"], true);
  EXPECT_EQ(stats["total_documents"], indexed["total_documents"]);
  // The namespace row from connector 47 is counted under kubernetes.
  EXPECT_EQ(stats["by_platform"]["kubernetes"], 1) << stats;

  // Without clearing: documents replace those of the same id.
  EXPECT_EQ(call("index_connector_assets")["total_documents"], indexed["total_documents"]);
  // Without parameters, clear_existing defaults to false.
  EXPECT_TRUE(logged("clear_existing=False"));
}

TEST_F(IndexMethods, StatsNeverFailTheRequest) {
  // Clears both data-directory variables and makes HOME relative, so the stats are asked without a
  // usable data directory.
  ScopedEnv no_dir("MORVANE_DATA_DIR", nullptr);
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv relative_home("HOME", "not/absolute");
  const OrderedJson stats = call("get_index_stats");
  // Even the failure reply leads with success, followed by empty statistics.
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"success", "error", "total_documents", "by_platform", "by_doc_type"}));
  EXPECT_EQ(stats["success"], false);
  EXPECT_FALSE(stats["error"].get<std::string>().empty());
  // The rebuild, unlike the statistics, fails the request.
  EXPECT_TRUE(failure_of("index_connector_assets").starts_with("Failed to index connector assets: "));
}

// The real worker: a refresh's progress goes to its log; its standard output
// carries the reply line alone.
TEST(RefreshWorker, ProgressGoesToTheLogAndOnlyTheReplyToStandardOutput) {
  // This test runs outside the fixture, so it needs its own directory and its own fake Grafana.
  TempDir dir("morvane-refresh-worker");
  FakeVendor grafana(dir.path(), {{"routes", grafana_routes()}});
  // A credentials file the worker reads itself; its key differs from kGrafanaKey, because no
  // fixture checks the log here.
  std::ofstream(dir.path() / "credentials.yaml") << "grafana:\n  type: GRAFANA\n  grafana_host: " << grafana.url()
                                                  << "\n  grafana_api_key: k\n";
  // Starts the built worker binary with its credentials and data directory set through the
  // environment.
  worker::testing::BridgeProcess worker(MORVANE_BRIDGE_PATH, dir.path(),
                                        {{"MORVANE_CREDENTIALS", (dir.path() / "credentials.yaml").string()},
                                         {"MORVANE_DATA_DIR", dir.path().string()}});
  // One request, written as a single JSON line ending in a newline.
  worker.send(R"({"id": "1", "method": "refresh_connector_index", "params": {"source": "grafana"}})" "\n");
  // Waits for the reply line; progress lines must not appear among them.
  const auto lines = worker.wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  const OrderedJson reply = OrderedJson::parse(lines[0]);
  // The reply wraps the method's result under "result", next to "ok".
  EXPECT_EQ(reply["ok"], true) << lines[0];
  EXPECT_EQ(reply["result"]["total_count"], 6);
  EXPECT_TRUE(worker.wait_for_log("✅ Grafana extraction complete: 6 total assets found"));
  // Closing standard input ends the worker, which must exit with 0.
  worker.close_stdin();
  EXPECT_EQ(worker.wait_for_exit(), 0);
  // After exit, standard output held the reply line and nothing else.
  EXPECT_EQ(worker.stdout_lines().size(), 1u);
}

}  // namespace
}  // namespace refresh_methods_test
}  // namespace morvane::worker
