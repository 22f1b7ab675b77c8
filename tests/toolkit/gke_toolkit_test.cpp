// GKE: the container API at Google's fixed host (the loopback fake) lists the
// clusters and gives one's endpoint and CA; the Kubernetes listings then go
// to a fake cluster on 127.0.0.1 with the service account's token, and
// kubectl (a script of the test's own, first on PATH) runs there through the
// kubectl runner's private kubeconfig.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/storage/base64.h"
#include "common/command/kubectl_trace.h"
#include "core/errors.h"
#include "core/framework/source_facade.h"
#include "families/gcp/gke_metadata_extractor.h"
#include "families/gcp/gke_source_manager.h"
#include "tests/support/google_fake.h"
#include "tests/support/kubernetes_walk_table.h"
#include "tests/support/scoped_env.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/walk_table.h"

namespace morvane::toolkit {
namespace gke_toolkit_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::FakeVendor;
using morvane::testing::ScopedEnv;

// Paths the Google fake answers: the project's cluster listing and the details of prod. Prod is
// the only listed cluster with a details route, so it is the only one the Kubernetes calls can
// reach.
const std::string kClusters = "/v1/projects/acme-ops/locations/-/clusters";
const std::string kProd = "/v1/projects/acme-ops/locations/europe-west1-b/clusters/prod";

// Reads the whole file into a string. A file that cannot be opened yields an empty string, since
// nothing is inserted.
std::string read(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Builds a GKE connector that holds the project ID and then the service account JSON as its two
// keys. The bad-credentials test passes an empty project or a broken key through it.
Connector gke_connector(const std::string& project, const std::string& key) {
  Connector connector;
  connector.set_type(core::protos::GKE);
  connector.mutable_name()->set_value("gke");
  // Each pair becomes one key entry, which keeps each key type next to its value.
  for (const auto& [type, value] : {std::pair{core::protos::GKE_PROJECT_ID, project},
                                    std::pair{core::protos::GKE_SERVICE_ACCOUNT_JSON, key}}) {
    auto* entry = connector.add_keys();
    entry->set_key_type(type);
    entry->mutable_key()->set_value(value);
  }
  return connector;
}

// Fixture in which each test starts the Google fake with start_google before any processor call,
// because processors read the cluster list and prod's endpoint from it.
class Gke : public morvane::testing::GoogleFakeTest {
 protected:
  //! The Google fake answering the cluster listing (two pages) and the
  //! prod cluster, whose endpoint is `endpoint` and whose CA is the test CA.
  void start_google(const std::string& endpoint, bool prod_alone = false) {
    // The first listing page carries nextPageToken n2, so a processor must request ?pageToken=n2
    // to see batch. With prod_alone the token is erased, and the listing is a single page holding
    // only prod.
    Json routes = Json::object();
    routes["GET " + kClusters] = {{"json", {{"nextPageToken", "n2"},
                                            {"clusters", {{{"name", "prod"}, {"location", "europe-west1-b"}}}}}}};
    if (prod_alone) routes["GET " + kClusters]["json"].erase("nextPageToken");
    // The second page adds batch and an entry without a name. The first test expects only prod and
    // batch back, so nameless entries are dropped and location is reported as zone.
    routes["GET " + kClusters + "?pageToken=n2"] = {
        {"json", {{"clusters", {{{"name", "batch"}, {"location", "us-central1"}}, {{"location", "nameless"}}}}}}};
    // Only prod has a details route. Its endpoint is whatever address the test passes, and its CA
    // is base64 text, the same text the kubectl test expects as certificate-authority-data.
    routes["GET " + kProd] = {
        {"json", {{"endpoint", endpoint}, {"masterAuth", {{"clusterCaCertificate", ca_base64()}}}}}};
    start(routes);
  }
  // Base64 of the CA file's bytes, recomputed on each call. The kubeconfig's embedded CA is
  // compared against it.
  static std::string ca_base64() { return base64_encode(read(ca_->ca_file())); }
  // A fresh processor per call, so nothing one processor holds carries over to the next.
  GkeApiProcessor processor() const { return GkeApiProcessor(kProject, service_account_json()); }

  // Collects toolkit log lines so tests can assert that a message was logged, or that the token
  // never was.
  morvane::testing::ToolkitLogLines log_;
};

TEST_F(Gke, ClustersAndObjectsAreListedWithTheServiceAccountsToken) {
  Json objects = Json::object();
  objects["GET /api/v1/namespaces"] = {{"json", {{"items", {{{"metadata", {{"name", "web"}}}}}}}}};
  objects["GET /apis/apps/v1/namespaces/web/deployments"] = {
      {"json", {{"items", {{{"metadata", {{"name", "api"}}}}, {{"metadata", {{"name", "worker"}}}}}}}}};
  objects["GET /apis/networking.k8s.io/v1/ingresses"] = {{"json", {{"items", Json::array()}}}};
  objects["GET /apis/autoscaling/v1/namespaces/web/horizontalpodautoscalers"] = {
      {"json", {{"items", {{{"metadata", {{"name", "api"}}}}}}}}};
  // The cluster fake serves TLS. Its host becomes prod's endpoint below, so every Kubernetes
  // listing must first read prod's details to find it.
  FakeVendor cluster(dir_.path(), {{"tls", ca_->tls()}, {"routes", objects}}, true, "cluster");
  start_google(cluster.host());
  auto gke = processor();

  // Both pages are followed in order, prod then batch, and the nameless entry on page two is left
  // out.
  EXPECT_EQ(gke.list_clusters(), Json::parse(R"([{"name": "prod", "zone": "europe-west1-b"},
                                                {"name": "batch", "zone": "us-central1"}])"));
  // This holds because the listing has clusters; the no-clusters case is checked in the endpoint
  // test.
  EXPECT_TRUE(gke.test_connection());
  EXPECT_EQ(gke.list_namespaces("europe-west1-b", "prod")["items"][0]["metadata"]["name"], "web");
  EXPECT_EQ(gke.list_deployments("europe-west1-b", "prod", "web")["items"].size(), 2u);
  // Ingresses are listed across the whole cluster with no namespace argument, and an empty items
  // list comes back unchanged.
  EXPECT_EQ(gke.list_ingresses("europe-west1-b", "prod"), Json::parse(R"({"items": []})"));
  EXPECT_EQ(gke.list_horizontal_pod_autoscalers("europe-west1-b", "prod", "web")["items"].size(), 1u);
  // Kinds that are only listed per namespace refuse to list them all.
  EXPECT_THROW(gke.list_services("europe-west1-b", "prod", ""), ToolkitError);

  // Four listings reached the cluster: namespaces, deployments, ingresses and autoscalers.
  // list_services threw before sending anything, and the cluster listing went to the Google fake
  // instead.
  const auto requests = cluster.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    // Every cluster request carries the service account's token as a bearer token.
    EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + kToken) << request.dump();
  }
  // A failing listing names the kind and the cluster, never the token.
  try {
    // No route answers statefulsets, so the cluster answers 404 and the call must throw.
    gke.list_statefulsets("europe-west1-b", "prod", "web");
    ADD_FAILURE() << "a 404 listing was accepted";
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("Listing statefulsets of prod failed"), std::string::npos) << error.what();
    // The error text must not carry the token, even though every request did.
    EXPECT_EQ(std::string(error.what()).find(kToken), std::string::npos);
  }
}

TEST_F(Gke, AWalkReadsEachClustersAddressOnceHoweverManyNamespacesItHas) {
  Json objects = Json::object();
  Json namespaces = Json::array();
  // Twelve namespaces, each with one deployment. A walk that read prod's address once per
  // namespace would show twelve details reads instead of one.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "ns" + std::to_string(i);
    namespaces.push_back({{"metadata", {{"name", name}}}});
    objects["GET /apis/apps/v1/namespaces/" + name + "/deployments"] = {
        {"json", {{"items", {{{"metadata", {{"name", "api-" + name}}}}}}}}};
  }
  objects["GET /api/v1/namespaces"] = {{"json", {{"items", namespaces}}}};
  FakeVendor cluster(dir_.path(), {{"tls", ca_->tls()}, {"routes", objects}}, true, "cluster");
  start_google(cluster.host());
  auto cluster_reads = [&] {
    size_t reads = 0;
    // Counts requests the Google fake got for prod's details path, that is, how often the
    // cluster's address was read.
    for (const auto& request : fake_->requests()) reads += request["url"] == kProd ? 1 : 0;
    return reads;
  };

  GkeSourceMetadataExtractor extractor("refresh-index-00000000", "gke", kProject, service_account_json());
  EXPECT_EQ(extractor.extract_deployments().size(), 12u);
  // One details read served the namespace listing and all twelve deployment listings.
  EXPECT_EQ(cluster_reads(), 1u);
  // 13 cluster requests: one namespace listing plus twelve deployment listings.
  EXPECT_EQ(cluster.requests().size(), 13u);
  // The next walk reads it again: an address may change between walks.
  EXPECT_TRUE(extractor.extract_services().empty());
  EXPECT_EQ(cluster_reads(), 2u);
  // Outside a walk every call reads the cluster, as a task's call must.
  auto gke = processor();
  gke.list_namespaces("europe-west1-b", "prod");
  gke.list_namespaces("europe-west1-b", "prod");
  // Each of the two plain calls reads the details, so 2 + 2 = 4.
  EXPECT_EQ(cluster_reads(), 4u);
}

TEST_F(Gke, AnEndpointThatIsNoPlainHostIsRefusedBeforeAnyClusterCall) {
  // A line break after a usable host is still refused: the whole text is the endpoint.
  for (const std::string endpoint :
       {"127.0.0.1:443/api", "user@127.0.0.1", "https://127.0.0.1", "127.0.0.1?x=1", "", "127.0.0.1\n", "[::1]:443\n"}) {
    // Labels each failure with the endpoint being tried.
    SCOPED_TRACE(endpoint);
    // Restarts the Google fake with prod's endpoint set to this text. No cluster fake runs in this
    // test, so the refusal has to come before any cluster call.
    start_google(endpoint);
    EXPECT_THROW(processor().list_namespaces("europe-west1-b", "prod"), ToolkitError);
    EXPECT_TRUE(log_.has("Exception occurred while configuring kubernetes client with error: the cluster prod has no "
                         "usable endpoint"));
  }
  // No clusters at all: the connection test says so.
  Json routes = Json::object();
  // The listing answer has no clusters key at all, which counts as no clusters.
  routes["GET " + kClusters] = {{"json", Json::object()}};
  start(routes);
  try {
    processor().test_connection();
    ADD_FAILURE() << "a project without clusters passed";
  } catch (const ToolkitError& error) {
    // The whole message is fixed, not only a prefix.
    EXPECT_STREQ(error.what(), "Failed to connect with GKE. No clusters found");
  }
}

// A step's walk over every cluster and namespace keeps one bound across
// them, follows each listing's pages (`continue`), records a cut or a
// namespace's failure with the cluster's words, and keeps what it listed.
TEST_F(Gke, AWalkKeepsOneBoundAcrossNamespacesAndPagesAndWhatItListed) {
  // Builds an items array whose entries hold only a metadata name.
  const auto named = [](std::initializer_list<const char*> names) {
    Json items = Json::array();
    for (const char* name : names) items.push_back({{"metadata", {{"name", name}}}});
    return items;
  };
  // A 200 HTML body, served with a text/html type by the HTML row in place of a JSON listing.
  const std::string html = "<!DOCTYPE html><html><head><title>Sign in to continue</title></head><body></body></html>";
  struct Row {
    std::string name;
    Json jobs;  // the jobs namespace's deployments
    // The walk bound set for this row.
    size_t bound;
    size_t kept;
    // The text the step's failure must start with.
    std::string told;
    //! The cluster's own words in the failure (empty: none to tell).
    std::string words;
  };
  // web yields a and b, then c through continue c2, so three deployments come before jobs. In row
  // one, jobs adds d and e for five in all, so bound 4 keeps 4 and the cut is told. In rows two
  // and three, jobs fails below the 5000 bound, and web's 3 are kept.
  const std::vector<Row> rows = {
      {"more than the bound", {{"json", {{"items", named({"d", "e"})}}}}, 4, 4,
       "stopped at 4 deployments; the rest was not listed", ""},
      {"a failing namespace", {{"status", 500}, {"json", {{"kind", "Status"}, {"message", "etcd timed out"}}}}, 5000, 3,
       "Error extracting deployments for namespace jobs in cluster prod: ", "etcd timed out"},
      {"an HTML page", {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", html}}, 5000, 3,
       "Error extracting deployments for namespace jobs in cluster prod: ", "HTML page, not the API's answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json objects = Json::object();
    objects["GET /api/v1/namespaces"] = {{"json", {{"items", named({"web", "jobs"})}}}};
    objects["GET /apis/apps/v1/namespaces/web/deployments"] = {
        {"json", {{"items", named({"a", "b"})}, {"metadata", {{"continue", "c2"}}}}}};
    objects["GET /apis/apps/v1/namespaces/web/deployments?continue=c2"] = {{"json", {{"items", named({"c"})}}}};
    // Only the jobs listing changes between rows.
    objects["GET /apis/apps/v1/namespaces/jobs/deployments"] = row.jobs;
    FakeVendor cluster(dir_.path(), {{"tls", ca_->tls()}, {"routes", objects}}, true, "cluster");
    start_google(cluster.host());
    GkeSourceMetadataExtractor extractor("refresh-index-00000000", "gke", kProject, service_account_json());
    extractor.set_walk_bound(row.bound);
    const CollectedModels kept = extractor.extract_deployments();
    EXPECT_EQ(kept.size(), row.kept);
    // The collected assets hold the same count as was returned, so what was listed before a cut or
    // a failure is kept.
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GKE_DEPLOYMENT).size(), row.kept);
    const std::string failure = morvane::testing::step_failure(extractor, "extract_deployments");
    // rfind at position 0 returns 0 only when the failure starts with told.
    EXPECT_EQ(failure.rfind(row.told, 0), 0u) << failure;
    // In the first row words is empty, and finding an empty string gives 0, so this check always
    // passes there.
    EXPECT_NE(failure.find(row.words), std::string::npos) << failure;
  }
}

// The Kubernetes walk table over one namespace's deployments.
TEST_F(Gke, ANamespaceListingMeetsTheKubernetesWalkTable) {
  // One cluster fake, given each row's pages in turn on the same port.
  std::unique_ptr<FakeVendor> cluster;
  // Each walk-table case supplies the jobs namespace's deployment pages, the count to keep and the
  // case's name.
  for (const auto& c : morvane::testing::kubernetes_walk_cases()) {
    Json objects = Json::object();
    objects["GET /api/v1/namespaces"] = {{"json", {{"items", {{{"metadata", {{"name", "jobs"}}}}}}}}};
    objects["GET /apis/apps/v1/namespaces/jobs/deployments"] = c.pages;
    // Only the first case finds no cluster fake yet.
    const bool first = !cluster;
    morvane::testing::start_or_replace(cluster, dir_.path(), {{"tls", ca_->tls()}, {"routes", objects}}, true,
                                       "cluster");
    // The Google fake is started once, with the first host. prod_alone lists prod alone, so each
    // walk reads only this cluster.
    if (first) start_google(cluster->host(), true);
    GkeSourceMetadataExtractor extractor("refresh-index-00000000", "gke", kProject, service_account_json());
    // Every case is walked under the one shared bound that the table's kept counts assume.
    extractor.set_walk_bound(morvane::testing::kKubernetesWalkBound);
    const CollectedModels kept = extractor.extract_deployments();
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GKE_DEPLOYMENT).size(), c.kept) << c.name;
    // expect_walk checks what was kept, and the failure recorded for the step, against the case.
    morvane::testing::expect_walk(c, kept, morvane::testing::step_failure(extractor, "extract_deployments"));
  }
}

// Fixture that puts a script named kubectl first on PATH, so the runner's kubectl calls are
// recorded and reach no cluster.
class GkeKubectl : public Gke {
 protected:
  void SetUp() override {
    Gke::SetUp();
    fs::create_directories(dir_.path() / "bin");
    // temp_ must exist before run points TMPDIR at it and the tests check that it is empty.
    fs::create_directories(temp_);
    const fs::path kubectl = dir_.path() / "bin" / "kubectl";
    // Records argv and the kubeconfig it was given; "get fail" exits 1.
    std::ofstream(kubectl) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" << (dir_.path() / "argv").string() << "\n"
                           << "for a in \"$@\"; do case \"$a\" in --kubeconfig=*) c=${a#--kubeconfig=};"
                           << " echo \"$c\" >>" << (dir_.path() / "config.path").string() << "; cat \"$c\" >"
                           << (dir_.path() / "config").string() << ";; esac; done\n"
                           << "case \"$*\" in *'get fail'*) echo 'no such resource' >&2; exit 1;; esac\n"
                           << "echo \"ran $*\" | sed 's/ --kubeconfig=[^ ]*//'\n";
    // owner_all gives the owner read, write and execute, so the script can be run.
    fs::permissions(kubectl, fs::perms::owner_all);
    // The bin directory goes first so this kubectl is found. If PATH is unset, /usr/bin:/bin
    // follows it so sh, cat and sed still resolve. The value is held in path_ for the fixture's
    // life.
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
  }
  // Builds a kubectl task for prod in europe-west1-b. The command may hold several lines, each one
  // a kubectl command.
  GkeTask task(const std::string& command) const {
    GkeTask gke;
    gke.set_type(GkeTask::KUBECTL_COMMAND);
    gke.mutable_kubectl_command()->mutable_zone()->set_value("europe-west1-b");
    gke.mutable_kubectl_command()->mutable_cluster()->set_value("prod");
    gke.mutable_kubectl_command()->mutable_command()->set_value(command);
    return gke;
  }
  //! Runs the task with the runner's temporary files under `temp_`.
  TaskOutcome run(const GkeTask& gke, const Connector& connector) {
    // TMPDIR is set only for this call, so every temporary file the runner makes lands in temp_.
    ScopedEnv tmp("TMPDIR", temp_.string());
    return GkeSourceManager().execute_kubectl_command({}, gke, &connector);
  }

  fs::path temp_ = dir_.path() / "tmp";
  // Optional so the PATH change can be made in SetUp, after the bin directory exists.
  std::optional<ScopedEnv> path_;
};

TEST_F(GkeKubectl, CommandsRunWithTheTokenOnlyInAPrivateKubeconfigThatIsRemovedOnEveryPath) {
  // The endpoint is only written into the kubeconfig; the script never connects to it.
  start_google("127.0.0.1:6443");
  const Connector connector = gke_connector(kProject, service_account_json());
  // Four lines: one blank, one starting with kubectl, and a repeat of the first. The expected
  // outputs show the blank line skipped, the kubectl word stripped and the repeat not run again,
  // which leaves 2.
  const auto outcome = run(task("get pods -n web\n\nkubectl get nodes\nget pods -n web\n"), connector);

  const auto& outputs = outcome.results.at(0).bash_command_output().command_outputs();
  ASSERT_EQ(outputs.size(), 2);
  EXPECT_EQ(outputs[0].command().value(), "get pods -n web");
  // The runner adds the request trace argument before the command, and the script's sed strips the
  // --kubeconfig argument from what it echoes.
  EXPECT_EQ(outputs[0].output().value(), "ran " + std::string(morvane::command::kKubectlRequestTrace) + " get pods -n web\n");
  EXPECT_EQ(outputs[1].output().value(), "ran " + std::string(morvane::command::kKubectlRequestTrace) + " get nodes\n");

  // The script copied the file it got as --kubeconfig to this path while it ran.
  const Json config = Json::parse(read(dir_.path() / "config"));
  EXPECT_EQ(config["users"][0]["user"]["token"], kToken);
  EXPECT_EQ(config["clusters"][0]["cluster"]["server"], "https://127.0.0.1:6443");
  EXPECT_EQ(config["clusters"][0]["cluster"]["certificate-authority-data"], ca_base64());
  // The CA is embedded as data, never given as a file path.
  EXPECT_FALSE(config["clusters"][0]["cluster"].contains("certificate-authority"));
  // The token is in the kubeconfig but in no argument kubectl received.
  EXPECT_EQ(read(dir_.path() / "argv").find(kToken), std::string::npos);
  EXPECT_FALSE(log_.has(kToken));
  EXPECT_TRUE(fs::is_empty(temp_)) << "the kubeconfig or a CA file was left behind";

  // A command that fails gives its error output and still leaves nothing.
  const auto failed = run(task("get fail"), connector);
  // A failing command's stderr becomes its output.
  EXPECT_EQ(failed.results.at(0).bash_command_output().command_outputs(0).output().value(), "no such resource\n");
  EXPECT_TRUE(fs::is_empty(temp_));

  // A refused line anywhere stops the task before kubectl runs at all.
  fs::remove(dir_.path() / "argv");
  try {
    // The first line alone would be accepted; the shell separator on the second line refuses the
    // whole task.
    run(task("get pods\nget pods; rm -rf /"), connector);
    ADD_FAILURE() << "a shell line was run";
  } catch (const ToolkitError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Error while executing GKE kubectl task: ", 0), 0u) << error.what();
  }
  // argv was removed above, so its absence shows kubectl did not run even for the first line.
  EXPECT_FALSE(fs::exists(dir_.path() / "argv"));
  EXPECT_TRUE(fs::is_empty(temp_));

  // The manager's kubectl processor for a cluster runs on that cluster with
  // the token, never with the user's own kubeconfig context.
  const auto plain = GkeSourceManager().get_connector_processor(connector);
  // Without options the manager gives the API processor.
  EXPECT_NE(dynamic_cast<GkeApiProcessor*>(plain.get()), nullptr);
  const auto native = GkeSourceManager().get_connector_processor(
      connector, {{"native_connection", true}, {"zone", "europe-west1-b"}, {"cluster_name", "prod"}});
  auto* kubectl = dynamic_cast<KubectlApiProcessor*>(native.get());
  ASSERT_NE(kubectl, nullptr);
  // Even when asked for a native connection to prod, the kubectl processor is not in native mode.
  EXPECT_FALSE(kubectl->native_connection_mode());
}

TEST_F(GkeKubectl, BadCredentialsAreRefusedWithoutACallAndWithoutQuotingTheKey) {
  start_google("127.0.0.1:6443");
  // Copies of the service account: one whose token_uri is off Google's hosts, and one with no
  // private key.
  Json foreign = Json::parse(service_account_json());
  foreign["token_uri"] = "https://oauth2.evil.test/token";
  Json keyless = Json::parse(service_account_json());
  keyless.erase("private_key");
  // Each case gives a project, a key and a part of the error text. The keyless case checks only
  // the shared prefix of its error.
  const struct {
    std::string project;
    std::string key;
    const char* failure;
  } cases[] = {
      {"", service_account_json(), "GKE project ID not configured"},
      {kProject, "not json {", "The GKE service account JSON is not a JSON object"},
      {kProject, foreign.dump(), "token_uri is not an https address on a Google host"},
      {kProject, keyless.dump(), "GKE service account: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    try {
      run(task("get pods"), gke_connector(c.project, c.key));
      ADD_FAILURE() << "accepted";
    } catch (const ToolkitError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("Error while executing GKE kubectl task: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
      // No error text may quote the private key's PEM header.
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    }
  }
  // The Google fake got no request in any case, so all four were refused before any call.
  EXPECT_TRUE(fake_->requests().empty());
  // kubectl never ran either.
  EXPECT_FALSE(fs::exists(dir_.path() / "argv"));

  try {
    // With no connector, the manager throws before doing anything else.
    GkeSourceManager().execute_kubectl_command({}, task("get pods"), nullptr);
    ADD_FAILURE() << "ran without a connector";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: No GKE source found");
  }
  // The facade still holds a GKE source manager.
  EXPECT_NE(&source_facade().get_source_manager(core::protos::GKE), nullptr);
}

}  // namespace
}  // namespace gke_toolkit_test
}  // namespace morvane::toolkit
