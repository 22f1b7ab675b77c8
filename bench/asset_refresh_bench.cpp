// An asset refresh end to end, and the CloudWatch metric walk.
//
// Kubernetes: the worker's refresh_connector_index through its dispatcher,
// the real kubectl against the loopback vendor fake (tests/fakes/fake_vendor.mjs)
// serving <objects> objects (namespaces, deployments, services, replica sets);
// then the reply's size on the wire, the rows saved into assets.db with the
// interface's upsert statement (one transaction, directly on SQLite: the
// shell's SQL plugin adds its own cost, see asset_save_bench.mjs), and the
// index rebuild from them.
//
// CloudWatch: extract_metric over the 168 namespaces against the fake at a
// signature-checking endpoint, each namespace answering <metrics> metrics.
// The worker's and the toolkit's log lines are dropped while timed.
//
//   asset_refresh_bench [objects] [metrics per namespace]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "families/aws/cloudwatch_metadata_extractor.h"
#include "core/utils/toolkit_log.h"
#include "tests/support/fake_cli.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/dispatcher.h"
#include "worker/logging.h"
#include "worker/protocol_writer.h"
#include "worker/worker_context.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::worker::OrderedJson;

// Seconds on the steady clock since `start`, kept as a double so sub-second phases keep their
// fraction.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Wraps a body as a route answer under "json"; every route the fake vendor is given below is built
// this way.
OrderedJson answer(OrderedJson body) { return {{"json", std::move(body)}}; }

// Builds a Kubernetes list reply of `count` objects named prefix-0 upward, each with a uid and
// labels derived from its name, a selector matching its app label and a ready status. With a
// positive `namespaces` the objects are spread round-robin by index (with 50, object 51 lands in
// ns-1); zero leaves the namespace out, as the namespace list itself needs. A count of zero or
// below gives an empty items array.
OrderedJson object_list(const std::string& kind, int count, const std::string& prefix, int namespaces,
                 const std::string& api_version = "v1") {
  OrderedJson items = OrderedJson::array();
  for (int object_idx = 0; object_idx < count; ++object_idx) {
    const std::string name = prefix + "-" + std::to_string(object_idx);
    OrderedJson metadata = {{"name", name}, {"uid", "uid-" + name}, {"labels", {{"app", name}, {"tier", "web"}}}};
    if (namespaces > 0) metadata["namespace"] = "ns-" + std::to_string(object_idx % namespaces);
    items.push_back({{"metadata", metadata},
                     {"spec", {{"replicas", 2}, {"selector", {{"matchLabels", {{"app", name}}}}}}},
                     {"status", {{"readyReplicas", 2}}}});
  }
  return answer({{"kind", kind}, {"apiVersion", api_version}, {"metadata", {{"resourceVersion", "1"}}}, {"items", items}});
}

// A discovery entry as kubectl reads it from an APIResourceList: name, kind, whether it is
// namespaced, and the get and list verbs.
OrderedJson resource(const std::string& name, const std::string& kind, bool namespaced) {
  return {{"name", name}, {"singularName", ""}, {"namespaced", namespaced}, {"kind", kind}, {"verbs", {"get", "list"}}};
}

// Fifty of `objects` are namespaces; the rest goes two fifths to deployments, two fifths to
// services and the remainder to replica sets, so the kinds add up exactly despite integer
// division. For 5000 objects, rest is 4950: deployments and services get 1980 each, replica sets
// 990. Stateful sets are discovered but always list empty.
OrderedJson cluster_routes(int objects) {
  const int namespaces = 50;
  const int rest = objects - namespaces;
  const OrderedJson group = {{"groupVersion", "apps/v1"}, {"version", "v1"}};
  return {
      {"/version", answer({{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.4"}})},
      {"/api", answer({{"kind", "APIVersions"}, {"versions", {"v1"}}})},
      {"/apis", answer({{"kind", "APIGroupList"},
                        {"apiVersion", "v1"},
                        {"groups", {{{"name", "apps"}, {"versions", {group}}, {"preferredVersion", group}}}}})},
      {"/api/v1", answer({{"kind", "APIResourceList"},
                          {"groupVersion", "v1"},
                          {"resources", {resource("namespaces", "Namespace", false), resource("services", "Service", true)}}})},
      {"/apis/apps/v1",
       answer({{"kind", "APIResourceList"},
               {"groupVersion", "apps/v1"},
               {"resources", {resource("deployments", "Deployment", true), resource("replicasets", "ReplicaSet", true),
                              resource("statefulsets", "StatefulSet", true)}}})},
      {"GET /api/v1/namespaces", object_list("NamespaceList", namespaces, "ns", 0)},
      {"GET /apis/apps/v1/deployments", object_list("DeploymentList", rest * 2 / 5, "deploy", namespaces, "apps/v1")},
      {"GET /api/v1/services", object_list("ServiceList", rest * 2 / 5, "svc", namespaces)},
      {"GET /apis/apps/v1/replicasets", object_list("ReplicaSetList", rest - 2 * (rest * 2 / 5), "rs", namespaces, "apps/v1")},
      {"GET /apis/apps/v1/statefulsets", object_list("StatefulSetList", 0, "sts", namespaces, "apps/v1")},
  };
}

//! Saves the refresh result's assets with the interface's upsert statement;
//! answers the rows saved.
int save_rows(const fs::path& db_path, const OrderedJson& result) {
  // Any failure to open the database ends the process with status 1.
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::exit(1);
  // The table is created if needed and the transaction opened in the same call, so every upsert
  // below joins one transaction that the COMMIT at the end closes.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_type "
               "INTEGER NOT NULL, model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata TEXT, is_active "
               "INTEGER DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(connector_type, "
               "model_type, model_uid)); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  // The DO UPDATE reuses $4, $5 and $7, so a conflict on the unique triple refreshes metadata, the
  // active flag and the update time, while created_at keeps the first insert's value.
  sqlite3_prepare_v2(db,
                     "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, is_active, "
                     "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(connector_type, "
                     "model_type, model_uid) DO UPDATE SET metadata = $4, is_active = $5, updated_at = $7",
                     -1, &upsert, nullptr);
  int rows = 0;
  // Keys of assets_by_model_type are model types as decimal strings; std::stoi turns each into the
  // integer column and throws on a key that is not numeric.
  for (const auto& [model_type, assets] : result["assets_by_model_type"].items()) {
    for (const auto& asset : assets) {
      const std::string uid = asset["uid"];
      const std::string metadata = asset["metadata"].dump();
      // Every row gets the same connector type.
      sqlite3_bind_int(upsert, 1, 47);
      sqlite3_bind_int(upsert, 2, std::stoi(model_type));
      sqlite3_bind_text(upsert, 3, uid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 4, metadata.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(upsert, 5, 1);
      // Both timestamps are one fixed literal, bound as static because the literal outlives the
      // statement.
      sqlite3_bind_text(upsert, 6, "2026-01-01T00:00:00Z", -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 7, "2026-01-01T00:00:00Z", -1, SQLITE_STATIC);
      // A step that does not complete the row ends the process; the reset readies the statement
      // for the next asset, whose values are all bound again.
      if (sqlite3_step(upsert) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(upsert);
      ++rows;
    }
  }
  sqlite3_finalize(upsert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rows;
}

void kubernetes_refresh(int objects) {
  morvane::testing::TempDir dir("morvane-refresh-bench");
  // The long idle timeout keeps the fake serving through a slow refresh; recording is off so
  // requests are not kept.
  morvane::testing::FakeVendor api(dir.path(), {{"idle_timeout_ms", 600000}, {"routes", cluster_routes(objects)}},
                                   /*record=*/false);
  const fs::path kubeconfig = dir.path() / "kubeconfig";
  // A kubeconfig whose only context points at the fake's URL with a token user, so the real
  // kubectl talks to loopback.
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: "
                            << api.url() << "\nusers:\n- name: fake\n  user:\n    token: t\n"
                            << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
                            << "current-context: fake\n";
  // HOME, KUBECONFIG and the data directory are overridden only while these guards live, that is
  // for this function.
  morvane::testing::ScopedEnv home("HOME", dir.path().string());
  morvane::testing::ScopedEnv config("KUBECONFIG", kubeconfig.string());
  morvane::testing::ScopedEnv data("MORVANE_DATA_DIR", dir.path().string());

  // The logger and the protocol writer both write to /dev/null, so output costs nothing measurable
  // while timed; the descriptor is closed only after both requests.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  morvane::Logger log(null_fd);
  morvane::worker::ProtocolWriter writer(null_fd, log);
  morvane::worker::WorkerContext context{log, writer, morvane::toolkit::toolkit_settings(), {}, {}, {}};
  // The credentials carry an empty kubernetes entry, enough for the refresh to use the kubeconfig.
  context.credentials.set(std::make_shared<const OrderedJson>(OrderedJson{{"kubernetes", OrderedJson::object()}}));
  const morvane::worker::Dispatcher dispatcher(context);
  // Each request goes straight to the dispatcher with the id "1", so no pipe or line framing is
  // part of the timings.
  const auto request = [&](const char* method, OrderedJson params) {
    return dispatcher.handle_message(OrderedJson{{"id", "1"}, {"method", method}, {"params", std::move(params)}});
  };

  auto start = Clock::now();
  const OrderedJson result = request("refresh_connector_index", {{"source", "kubernetes"}});
  const double refresh_s = seconds_since(start);
  // The reply is encoded as the worker would put it on its output, outside the timed refresh, to
  // give its size on the wire.
  const size_t reply_bytes = morvane::worker::encode_line(result).size();
  start = Clock::now();
  const int rows = save_rows(dir.path() / "assets.db", result);
  const double save_s = seconds_since(start);
  start = Clock::now();
  // The rebuild runs after the save, so the index can be rebuilt from the rows just written.
  const OrderedJson indexed = request("index_connector_assets", {{"clear_existing", true}});
  const double rebuild_s = seconds_since(start);
  ::close(null_fd);

  std::printf("kubernetes refresh of %d objects: %s, %d assets, %zu errors, %.2f s, reply %.1f MB\n", objects,
              result["success"] == true ? "success" : "FAILED", result["total_count"].get<int>(),
              result["errors"].size(), refresh_s, static_cast<double>(reply_bytes) / 1e6);
  for (const auto& error : result["errors"]) std::printf("  error: %s\n", error["error"].dump().c_str());
  // The rate divides by the measured save time; with no assets it reports zero rows.
  std::printf("  rows saved with the upsert statement: %d in %.3f s (%.0f rows/s)\n", rows, save_s, rows / save_s);
  std::printf("  index rebuild: %s documents in %.2f s\n", indexed["total_documents"].dump().c_str(), rebuild_s);
}

void cloudwatch_metric_walk(int metrics) {
  morvane::testing::TempDir dir("morvane-cloudwatch-bench");
  std::string members;
  // One ListMetrics page of `metrics` members, each an AWS/EC2 metric with one InstanceId
  // dimension; it carries no continuation token, and the same page answers every POST.
  for (int metric_idx = 0; metric_idx < metrics; ++metric_idx) {
    members += "<member><Namespace>AWS/EC2</Namespace><MetricName>Metric" + std::to_string(metric_idx) +
               "</MetricName><Dimensions><member><Name>InstanceId</Name><Value>i-" + std::to_string(metric_idx) +
               "</Value></member></Dimensions></member>";
  }
  const OrderedJson page = {
      {"body", "<ListMetricsResponse><ListMetricsResult><Metrics>" + members + "</Metrics></ListMetricsResult></ListMetricsResponse>"}};
  // The fake checks each request's signature against the same key pair the extractor is given
  // below.
  morvane::testing::FakeVendor aws(dir.path(),
                                   {{"idle_timeout_ms", 600000},
                                    {"sigv4", {{"access_key", "AKIDBENCH"}, {"secret_key", "bench-secret"}}},
                                    {"routes", {{"POST /cloudwatch/", page}}}},
                                   /*record=*/false);
  morvane::toolkit::AWSBoto3ApiProcessor::Options options;
  // The endpoint override sends the extractor's calls to the fake instead of the regional host.
  options.endpoint = aws.url("/");
  morvane::toolkit::CloudwatchSourceMetadataExtractor extractor("refresh-index-bench", "aws-connector", "eu-west-1",
                                                                "AKIDBENCH", "bench-secret", {}, {}, options);
  const auto start = Clock::now();
  const auto walked = extractor.extract_metric();
  const double walk_s = seconds_since(start);
  // The per-namespace figure divides by the full namespace list, not by the count walked, so a
  // short walk shows up as a smaller namespace count.
  std::printf("cloudwatch metric walk: %zu namespaces of %zu, %d metrics each, %.2f s (%.1f ms a namespace)\n",
              walked.size(), morvane::toolkit::cloudwatch_metric_namespaces().size(), metrics, walk_s,
              walk_s * 1000 / static_cast<double>(morvane::toolkit::cloudwatch_metric_namespaces().size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are not clamped; a non-numeric one reads as zero.
  const int objects = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int metrics = argc > 2 ? std::atoi(argv[2]) : 50;
  // The toolkit's log lines are dropped for both measurements.
  morvane::toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  // Without kubectl the Kubernetes part is skipped, but the CloudWatch walk still runs.
  if (morvane::testing::program_on_path("kubectl").empty()) {
    std::printf("kubernetes refresh: no kubectl on PATH, skipped\n");
  } else {
    kubernetes_refresh(objects);
  }
  cloudwatch_metric_walk(metrics);
  return 0;
}
