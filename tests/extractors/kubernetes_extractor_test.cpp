// The Kubernetes extractor with the real kubectl of this machine against the
// loopback vendor fake standing in for an API server (HTTPS, test CA), in the
// native mode the refresh uses: the user's kubeconfig, the current context.
// A wrapper first on PATH logs kubectl's argv and then execs the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/framework/source_metadata_extractor.h"
#include "families/kubernetes/kubernetes_metadata_extractor.h"
#include "tests/support/fake_cli.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace kubernetes_extractor_test {
namespace {

namespace fs = std::filesystem;
using core::protos::SourceModelType;
using testing::ScopedEnv;

// Wraps a body under "json", the shape a route of the vendor fake takes for a JSON answer; a route
// can also carry "status" beside it, as the forbidden ingresses below do.
Json answer(Json body) { return {{"json", std::move(body)}}; }

// One entry of a discovery resource list; kubectl reads these entries to turn a kind name such as
// "deployments" into its group, version and listing path, and "list" must be among the verbs for a
// cluster-wide get.
Json resource(const std::string& name, const std::string& kind, bool namespaced,
              const std::vector<std::string>& short_names = {}) {
  return {{"name", name},         {"singularName", ""},  {"namespaced", namespaced},
          {"kind", kind},         {"verbs", {"get", "list"}}, {"shortNames", short_names}};
}

// The discovery document of one group version, answered at /api/v1 or at /apis/<group>/<version>.
Json resource_list(const std::string& group_version, Json resources) {
  return answer({{"kind", "APIResourceList"}, {"groupVersion", group_version}, {"resources", std::move(resources)}});
}

// A group with a single version that is also its preferred one; for ("apps", "v1") the
// groupVersion is "apps/v1", which matches the path that resource_list answers under /apis.
Json group(const std::string& name, const std::string& version) {
  const Json preferred = {{"groupVersion", name + "/" + version}, {"version", version}};
  return {{"name", name}, {"versions", {preferred}}, {"preferredVersion", preferred}};
}

//! An object as the API server lists it; no namespace when `namespace_name` is empty.
Json object(const std::string& name, const std::string& namespace_name) {
  // The uid is built from the name, so "checkout" gets "uid-checkout", which the first test reads
  // back to show that the stored object is the listed one; every object has replicas 2 and phase
  // Active.
  Json metadata = {{"name", name}, {"uid", "uid-" + name}, {"creationTimestamp", "2024-05-01T12:00:00Z"}};
  if (!namespace_name.empty()) metadata["namespace"] = namespace_name;
  return {{"metadata", metadata}, {"spec", {{"replicas", 2}}}, {"status", {{"phase", "Active"}}}};
}

// A list answer in the shape of kubectl get -o json; api_version stays "v1" for the core kinds and
// is passed as "apps/v1" or "autoscaling/v2" for the others.
Json list(const std::string& kind, Json items, const std::string& api_version = "v1") {
  return answer({{"kind", kind}, {"apiVersion", api_version}, {"metadata", {{"resourceVersion", "7"}}}, {"items", items}});
}

// Version, discovery and the listings of a small cluster: the shop and
// default namespaces (and one without a name), objects with and without a
// namespace, and ingresses that the user may not list.
Json cluster_routes() {
  // The discovery routes carry no method, while the listings added below start with "GET "; only
  // kinds named in these discovery documents can be turned into the listing URLs that follow.
  Json routes = {
      {"/version", answer({{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.4"}, {"platform", "linux/amd64"}})},
      {"/api", answer({{"kind", "APIVersions"},
                       {"versions", {"v1"}},
                       {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}})},
      {"/apis", answer({{"kind", "APIGroupList"},
                        {"apiVersion", "v1"},
                        {"groups", {group("apps", "v1"), group("networking.k8s.io", "v1"), group("autoscaling", "v2")}}})},
      {"/api/v1", resource_list("v1", {resource("namespaces", "Namespace", false, {"ns"}),
                                       resource("services", "Service", true, {"svc"})})},
      {"/apis/apps/v1", resource_list("apps/v1", {resource("deployments", "Deployment", true, {"deploy"}),
                                                  resource("replicasets", "ReplicaSet", true, {"rs"}),
                                                  resource("statefulsets", "StatefulSet", true, {"sts"})})},
      {"/apis/networking.k8s.io/v1",
       resource_list("networking.k8s.io/v1", {resource("ingresses", "Ingress", true, {"ing"}),
                                              resource("networkpolicies", "NetworkPolicy", true, {"netpol"})})},
      {"/apis/autoscaling/v2",
       resource_list("autoscaling/v2", {resource("horizontalpodautoscalers", "HorizontalPodAutoscaler", true, {"hpa"})})},
  };
  // A namespace whose metadata has no name at all; the test expects it to be skipped, so that only
  // "default" and "shop" are keyed.
  Json nameless = object("", "");
  nameless["metadata"].erase("name");
  routes["GET /api/v1/namespaces"] = list("NamespaceList", {object("default", ""), object("shop", ""), nameless});
  // "kubernetes" has no namespace, so the test expects it under "default/kubernetes".
  routes["GET /api/v1/services"] = list("ServiceList", {object("web", "shop"), object("kubernetes", "")});
  routes["GET /apis/apps/v1/deployments"] = list("DeploymentList", {object("checkout", "shop"), object("api", "")}, "apps/v1");
  routes["GET /apis/apps/v1/replicasets"] = list("ReplicaSetList", {object("checkout-5d9", "shop")}, "apps/v1");
  // An empty list: it gives no uids, and the kind must not appear among the collected assets.
  routes["GET /apis/apps/v1/statefulsets"] = list("StatefulSetList", Json::array(), "apps/v1");
  routes["GET /apis/autoscaling/v2/horizontalpodautoscalers"] = list("HorizontalPodAutoscalerList", {object("web", "shop")}, "autoscaling/v2");
  // A 403 Status as the API server sends it; its message contains "forbidden", which the test
  // finds in the one recorded failure.
  routes["GET /apis/networking.k8s.io/v1/ingresses"] = {
      {"status", 403},
      {"json", {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"}, {"reason", "Forbidden"}, {"code", 403},
                {"message", "ingresses.networking.k8s.io is forbidden: User \"viewer\" cannot list resource"}}}};
  // This object is listed in one namespace but names none itself, yet the second test expects
  // "shop/checkout": the key takes the namespace that was asked for, not "default".
  routes["GET /apis/apps/v1/namespaces/shop/deployments"] = list("DeploymentList", {object("checkout", "")}, "apps/v1");
  return routes;
}

// Gives the keys in the order items() yields them; the expectations below are in listing order
// (for example "shop/checkout" before "default/api"), not sorted order.
std::vector<std::string> uids(const CollectedModels& models) {
  std::vector<std::string> keys;
  for (const auto& [uid, metadata] : models.items()) keys.push_back(uid);
  return keys;
}

//! The failures recorded, one a line, for a failed check's message.
std::string told(const SourceMetadataExtractor& extractor) {
  std::string text;
  // Empty when nothing failed, so a passing check adds nothing to its message.
  for (const auto& failure : extractor.failures()) text += failure.step + ": " + failure.error + "\n";
  return text;
}

class KubernetesExtractor : public ::testing::Test {
 protected:
  void SetUp() override {
    // kubectl_ is already set by its initialiser when SetUp runs; without a real kubectl the
    // wrapper would have nothing to exec, so the test fails instead of running.
    if (kubectl_.empty()) GTEST_FAIL() << "no kubectl on PATH: scripts/install-deps installs one";
    // HOME points here through home_env_, so whatever kubectl keeps under the home directory stays
    // inside the temp dir.
    fs::create_directories(home_);
    // The wrapper appends each argument on its own line to the log and then execs the real kubectl
    // with the same arguments, so logged_argv() is the words of every run in sequence, which
    // std::search looks through below.
    cli_.add_program("kubectl", "printf '%s\\n' \"$@\" >>\"$MORVANE_FAKE_CLI_LOG\"\nexec " + kubectl_ + " \"$@\"");
    // One cluster, one user and one context, all named "fake": the fake's https URL as server, the
    // test CA so that kubectl accepts the fake's certificate, a bearer token, and current-context
    // set so that the native mode lands on the fake.
    std::ofstream(kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: "
                               << api_.url("", "https") << "\n    certificate-authority: " << ca_.ca_file().string()
                               << "\nusers:\n- name: fake\n  user:\n    token: viewer-token\n"
                               << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
                               << "current-context: fake\n";
  }

  //! The extractor the refresh builds: registered for KUBERNETES, no keys.
  std::unique_ptr<KubernetesMetadataExtractor> refresh_extractor() const {
    // Makes the same lookup the refresh makes: the facade's factory for KUBERNETES, called with an
    // index name, a connector name and an empty settings object.
    auto built = source_metadata_extractor_facade().get_connector_metadata_extractor_class(core::protos::KUBERNETES)(
        "refresh-index-1a2b3c4d", "kubernetes-connector", Json::object());
    auto* kubernetes = dynamic_cast<KubernetesMetadataExtractor*>(built.get());
    // This is EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
    // value; the null return then stops the test at its own ASSERT_TRUE.
    EXPECT_NE(kubernetes, nullptr);
    if (kubernetes == nullptr) return nullptr;
    // Ownership moves from built to the returned pointer; release() must happen, or built would
    // delete the object on return and the returned pointer would dangle.
    built.release();
    return std::unique_ptr<KubernetesMetadataExtractor>(kubernetes);
  }

  // Members are initialised in declaration order: the real kubectl is looked up here, before cli_
  // puts the wrapper first on PATH, so the lookup cannot find the wrapper and the wrapper cannot
  // exec itself.
  const std::string kubectl_ = testing::program_on_path("kubectl");
  testing::TempDir dir_{"morvane-kube-extractor"};
  testing::TestCa ca_;
  // ca_ is declared before api_ because the fake's TLS settings come from it.
  testing::FakeVendor api_{dir_.path(), Json{{"tls", ca_.tls()}, {"routes", cluster_routes()}}};
  const fs::path home_ = dir_.path() / "home";
  const fs::path kubeconfig_ = dir_.path() / "kubeconfig";
  testing::FakeCliPath cli_{dir_.path(), ""};
  // HOME and KUBECONFIG hold for the fixture's lifetime, so kubectl reads only the kubeconfig
  // written in SetUp.
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv kubeconfig_env_{"KUBECONFIG", kubeconfig_.string()};
  testing::ToolkitLogLines log_;
};

// The refresh's seven steps: objects keyed "<namespace>/<name>" ("default"
// when they have none), namespaces by name, nameless objects skipped, empty
// kinds not stored, and the forbidden ingresses told without costing the rest.
TEST_F(KubernetesExtractor, TheRefreshWalkKeysObjectsByNamespaceAndTellsTheFailingKind) {
  auto extractor = refresh_extractor();
  ASSERT_TRUE(extractor);
  // The nameless namespace is dropped without a failure; the single recorded failure is checked
  // further down.
  EXPECT_EQ(uids(extractor->extract_namespaces()), (std::vector<std::string>{"default", "shop"}));
  // "api" has no namespace, so it is keyed under "default".
  EXPECT_EQ(uids(extractor->extract_deployments()), (std::vector<std::string>{"shop/checkout", "default/api"}))
      << told(*extractor);
  EXPECT_EQ(uids(extractor->extract_services()), (std::vector<std::string>{"shop/web", "default/kubernetes"}));
  // The 403 leaves no assets for ingresses, and the kinds extracted after it are still listed.
  EXPECT_TRUE(extractor->extract_ingresses().empty());
  EXPECT_EQ(uids(extractor->extract_statefulsets()), std::vector<std::string>{});
  EXPECT_EQ(uids(extractor->extract_replicasets()), std::vector<std::string>{"shop/checkout-5d9"});
  EXPECT_EQ(uids(extractor->extract_pod_autoscalers()), std::vector<std::string>{"shop/web"});

  const auto& assets = extractor->get_collected_assets();
  std::vector<SourceModelType> kinds;
  for (const auto& [kind, models] : assets) kinds.push_back(kind);
  // Statefulsets (empty) and ingresses (failed) have no entry at all; the order is not the order
  // of the calls above, where deployments came before services.
  EXPECT_EQ(kinds, (std::vector<SourceModelType>{core::protos::KUBERNETES_NAMESPACE, core::protos::KUBERNETES_SERVICE,
                                                 core::protos::KUBERNETES_DEPLOYMENT, core::protos::KUBERNETES_HPA,
                                                 core::protos::KUBERNETES_REPLICASET}));
  // The object as kubectl prints it.
  const Json checkout = Json(assets.at(core::protos::KUBERNETES_DEPLOYMENT)["shop/checkout"]);
  // The stored value is the object as kubectl printed it, so the fields of the fake's answer
  // survive unchanged.
  EXPECT_EQ(checkout["metadata"]["uid"], "uid-checkout");
  EXPECT_EQ(checkout["spec"]["replicas"], 2);

  // Exactly one failure: the empty statefulsets and the nameless namespace are not counted as
  // failures.
  ASSERT_EQ(extractor->failures().size(), 1u);
  EXPECT_EQ(extractor->failures()[0].step, "extract_ingresses");
  // rfind(prefix, 0) == 0 holds only when the error starts with the prefix.
  EXPECT_EQ(extractor->failures()[0].error.rfind("Error extracting Kubernetes ingresses: ", 0), 0u)
      << extractor->failures()[0].error;
  EXPECT_NE(extractor->failures()[0].error.find("forbidden"), std::string::npos) << extractor->failures()[0].error;
  // The log line gives the count (1) and the all-namespaces scope of the replicaset listing.
  EXPECT_TRUE(log_.has("Extracted 1 replicasets from all namespaces"));

  // Each run got its words as argv.
  const auto argv = cli_.logged_argv();
  // These are the words kubectl got for the deployments listing: every namespace, with JSON
  // output.
  const std::vector<std::string> deployments = {"get", "deployments", "--all-namespaces", "-o", "json"};
  EXPECT_NE(std::search(argv.begin(), argv.end(), deployments.begin(), deployments.end()), argv.end());
}

TEST_F(KubernetesExtractor, OneNamespaceReplacesItsKindAndOnlyADnsLabelReachesKubectl) {
  auto extractor = refresh_extractor();
  ASSERT_TRUE(extractor);
  (void)extractor->extract_deployments();
  // The cluster-wide listing just before this stored "shop/checkout" and "default/api"; the
  // namespace listing replaces the kind's models, so "default/api" is gone and not merged in.
  EXPECT_EQ(uids(extractor->extract_deployments_for_namespace("shop")), std::vector<std::string>{"shop/checkout"});
  EXPECT_EQ(uids(extractor->get_collected_assets(core::protos::KUBERNETES_DEPLOYMENT)),
            std::vector<std::string>{"shop/checkout"});
  // Neither listing records a failure, so the failures counted below come only from the refused
  // names.
  EXPECT_TRUE(extractor->failures().empty());

  // The log is cleared so that the check below sees only runs caused by the refused names.
  cli_.clear_log();
  // Each name breaks a DNS label rule: empty, upper case, a leading or trailing hyphen, flag
  // words, shell characters, a space, a slash, or 64 characters, one more than the 63 allowed.
  const std::vector<std::string> refused_names = {"",       "Shop",  "-A",     "--all-namespaces",  "shop;id", "shop id",
                                                  "$(id)",  "-shop", "shop-",  "shop/x", std::string(64, 'a')};
  for (const auto& refused : refused_names) {
    EXPECT_TRUE(extractor->extract_services_for_namespace(refused).empty()) << refused;
  }
  // The names are refused before any run, so "-A" or "--all-namespaces" never reaches kubectl as a
  // flag.
  EXPECT_TRUE(cli_.logged_argv().empty());
  // There is one failure per refused name, in order; the deployment calls recorded none, so index
  // 1 is "Shop", and the error names it.
  ASSERT_EQ(extractor->failures().size(), 11u);
  EXPECT_EQ(extractor->failures()[1].step, "extract_services_for_namespace");
  EXPECT_EQ(extractor->failures()[1].error.rfind("Error extracting Kubernetes services for namespace Shop: ", 0), 0u)
      << extractor->failures()[1].error;
  // 63 characters is the longest label accepted, and hyphens inside a label are allowed.
  EXPECT_TRUE(is_dns_label(std::string(63, 'a')));
  EXPECT_TRUE(is_dns_label("kube-system"));
}

}  // namespace
}  // namespace kubernetes_extractor_test
}  // namespace morvane::toolkit
