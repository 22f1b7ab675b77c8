// The cloud extractors against the loopback vendor fake: Azure at its fixed
// hosts (AKS objects from a second fake named by the admin kubeconfig),
// CloudWatch and EC2 at an endpoint that checks every AWS signature, and GKE
// at Google's fixed hosts. Each family: real-shaped answers, the Parts' edge
// cases, and one failing call that is told while the rest is kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/storage/base64.h"
#include "common/storage/read_file.h"
#include "core/framework/source_metadata_extractor.h"
#include "families/azure/azure_metadata_extractor.h"
#include "families/aws/cloudwatch_metadata_extractor.h"
#include "families/aws/eks_metadata_extractor.h"
#include "core/utils/static_mappings.h"
#include "families/gcp/gcm_metadata_extractor.h"
#include "families/gcp/gcp_metadata_extractor.h"
#include "families/gcp/gke_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/aws_test_connector.h"
#include "tests/support/azure_hosts.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/google_fake.h"
#include "tests/support/kubernetes_walk_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace cloud_extractors_test {
namespace {

using morvane::testing::answer;
using morvane::testing::FakeVendor;
using morvane::testing::FixedHostVendor;
using morvane::testing::TempDir;

// Keys are collected in the order items() yields them, so each comparison against a literal vector
// checks the order of the uids as well as which ones exist.
std::vector<std::string> uids(const CollectedModels& models) {
  std::vector<std::string> keys;
  for (const auto& [uid, metadata] : models.items()) keys.push_back(uid);
  return keys;
}

// Step names come back in the order the extractor recorded its failures, so a test can check both
// which steps failed and the sequence they failed in.
std::vector<std::string> failed_steps(const SourceMetadataExtractor& extractor) {
  std::vector<std::string> steps;
  for (const auto& failure : extractor.failures()) steps.push_back(failure.step);
  return steps;
}

// ---------------------------------------------------------------- Azure

constexpr const char* kTenant = "72f988bf-tenant";
// Client secret sent in the credentials; the Azure test later scans every captured log line for
// it.
constexpr const char* kSecret = "cl13nt~s3cret";
// Subscription path prefix shared by every ARM route key below and by the cluster ids built from
// it.
const std::string kSub = "/subscriptions/sub-1";

// The group is the segment after "resourceGroups". For
// "/subscriptions/s/resourceGroups/rg/providers/x", splitting on '/' gives "", "subscriptions",
// "s", "resourceGroups", "rg", so the fifth part is "rg". Ids that stop at "resourceGroups" or
// earlier, and the empty id, give an empty group.
TEST(AzureResourceGroup, IsTheFifthPartOfTheId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/subscriptions/s/resourceGroups/rg/providers/x", "rg"},
      {"/subscriptions/s/resourceGroups/rg-k8s", "rg-k8s"},
      {"/subscriptions/s/resourceGroups", ""},
      {"/subscriptions/s", ""},
      {"", ""},
  };
  // Streaming the id names the failing case in the gtest message.
  for (const auto& [id, group] : cases) EXPECT_EQ(azure_resource_group_of(id), group) << id;
}

// Serves the Azure hosts from a loopback vendor under a test CA. ca_ and dir_ come from the
// FixedHostTest base; the AKS cluster fakes reuse the same CA so the kubeconfig's CA data matches
// their TLS certificate.
class AzureExtractor : public morvane::testing::FixedHostTest<morvane::testing::azure_hosts> {
 protected:

  //! The admin kubeconfig of a cluster served by `cluster`.
  static std::string kubeconfig(const FakeVendor& cluster) {
    // Reads PEM files stored next to the CA file: the CA certificate, the client certificate and
    // the client key used for the clusterAdmin user.
    auto pem = [](const char* name) { return storage::read_file(ca_->ca_file().parent_path() / name).value(); };
    // Everything is inlined as base64 *-data fields and the server is the cluster fake's https
    // URL. The extractor therefore needs no files on disk, and current-context "admin" ties the
    // "aks" cluster to the "clusterAdmin" user.
    return "apiVersion: v1\nkind: Config\ncurrent-context: admin\nclusters:\n- name: aks\n  cluster:\n    server: " +
           cluster.url("", "https") + "\n    certificate-authority-data: " + base64_encode(pem("ca.pem")) +
           "\ncontexts:\n- name: admin\n  context: {cluster: aks, user: clusterAdmin}\n"
           "users:\n- name: clusterAdmin\n  user:\n    client-certificate-data: " + base64_encode(pem("client.pem")) +
           "\n    client-key-data: " + base64_encode(pem("client.key")) + "\n";
  }

  // Builds the extractor through the facade, the same way production code reaches it, rather than
  // constructing the Azure class directly. A null result means the facade's AZURE entry built some
  // other type.
  std::unique_ptr<AzureConnectorMetadataExtractor> refresh_extractor() const {
    const Json credentials = {
        {"subscription_id", "sub-1"}, {"tenant_id", kTenant}, {"client_id", "app-1"}, {"client_secret", kSecret}};
    // The facade returns a factory for the AZURE kind, which is called with a refresh index name,
    // a connector name and the credential JSON.
    auto built = source_metadata_extractor_facade().get_connector_metadata_extractor_class(core::protos::AZURE)(
        "refresh-index-00aa11bb", "azure-connector", credentials);
    // When the cast fails, `built` still owns the object and frees it on return.
    auto* azure = dynamic_cast<AzureConnectorMetadataExtractor*>(built.get());
    if (azure == nullptr) return nullptr;
    // Ownership moves to the new unique_ptr only after `built` releases it. Without the release,
    // both pointers would delete the same object.
    built.release();
    return std::unique_ptr<AzureConnectorMetadataExtractor>(azure);
  }

  // Captures toolkit log lines so tests can check that no secret reaches the log.
  morvane::testing::ToolkitLogLines log_;
};

// Two AKS clusters that both hold "default" give two namespace assets; a
// cluster whose credentials are refused costs only its own objects; a
// refused subscription listing is told and the other kinds are kept.
TEST_F(AzureExtractor, ClustersKeepTheirOwnNamespacesAndAFailureCostsOnlyItsPart) {
  // Carries annotations, spec and a camelCase status. The expected metadata below has no
  // annotations and the status is snake_case, so the mapping drops annotations and renames status
  // fields.
  const Json deployment = Json::parse(R"({"metadata": {"name": "web", "namespace": "shop", "uid": "u-web",
      "creationTimestamp": "2024-05-01T12:00:00Z", "labels": {"app": "web"}, "annotations": {"a": "b"}},
      "spec": {"replicas": 3, "template": {}}, "status": {"availableReplicas": 2, "readyReplicas": 2, "replicas": 3}})");
  // Both cluster-wide listings are served: namespaces at /api/v1/namespaces and deployments at the
  // all-namespaces apps/v1 path.
  Json cluster_routes = Json::object();
  cluster_routes["GET /api/v1/namespaces"] = {
      {"json", {{"items", {{{"metadata", {{"name", "default"}, {"uid", "u-ns"}}}, {"status", {{"phase", "Active"}}}}}}}}};
  cluster_routes["GET /apis/apps/v1/deployments"] = {{"json", {{"items", {deployment}}}}};
  // One cluster fake stands behind both c1 and c2, because both kubeconfigs come from the same
  // credentials answer.
  FakeVendor cluster(dir_.path(), {{"tls", ca_->tls()}, {"routes", cluster_routes}}, true, "cluster");

  // Cluster ids live in resource group rg-k8s, which becomes each cluster's resource_group in
  // aks_context.
  const std::string clusters = kSub + "/resourceGroups/rg-k8s/providers/Microsoft.ContainerService/managedClusters/";
  // The credential answer lists one kubeconfig whose value is base64 of the kubeconfig text.
  const Json credentials = {{"json", {{"kubeconfigs", {{{"name", "clusterAdmin"}, {"value", base64_encode(kubeconfig(cluster))}}}}}}};
  Json routes = Json::object();
  // The OAuth token route sits under the tenant id, so the request path depends on the tenant in
  // the credentials.
  routes["POST /" + std::string(kTenant) + "/oauth2/v2.0/token"] = {{"json", {{"access_token", "eyJ.t"}, {"expires_in", 3599}}}};
  // The group answer includes tags and provisioningState, so the expected asset can show how both
  // are carried over.
  routes["GET " + kSub + "/resourcegroups"] = Json::parse(R"({"json": {"value": [
      {"id": "/subscriptions/sub-1/resourceGroups/rg-k8s", "name": "rg-k8s", "location": "westeurope",
       "tags": {"team": "sre"}, "properties": {"provisioningState": "Succeeded"}}]}})");
  // Two clusters in the same group. Both reach the same fake, so both report a "default"
  // namespace.
  routes["GET " + kSub + "/providers/Microsoft.ContainerService/managedClusters"] = {
      {"json", {{"value", {{{"id", clusters + "c1"}, {"name", "c1"}, {"location", "westeurope"}},
                           {{"id", clusters + "c2"}, {"name", "c2"}, {"location", "westeurope"}}}}}}};
  // A single answer, which c1 receives on every credential request.
  routes["POST " + clusters + "c1/listClusterAdminCredential"] = credentials;
  // A list of answers is served in turn. c2 gets credentials for its first request (the namespace
  // walk) and a 403 for its second (the deployment walk).
  routes["POST " + clusters + "c2/listClusterAdminCredential"] = {
      credentials, {{"status", 403}, {"json", {{"error", {{"code", "AuthorizationFailed"}, {"message", "no"}}}}}}};
  // This VM's id names group rg-app, not rg-k8s, so the expected resource_group shows that it is
  // taken from the id. The VM has no tags.
  routes["GET " + kSub + "/providers/Microsoft.Compute/virtualMachines"] = Json::parse(R"({"json": {"value": [
      {"id": "/subscriptions/sub-1/resourceGroups/rg-app/providers/Microsoft.Compute/virtualMachines/vm-1",
       "name": "vm-1", "location": "westeurope",
       "properties": {"hardwareProfile": {"vmSize": "Standard_B2s"}, "storageProfile": {"osDisk": {"osType": "Linux"}},
                      "provisioningState": "Succeeded", "networkProfile": {"networkInterfaces": [{"id": "/nic/1"}]}}}]}})");
  // A refused storage listing, used to show a whole-kind failure that leaves the other kinds
  // intact.
  routes["GET " + kSub + "/providers/Microsoft.Storage/storageAccounts"] = {
      {"status", 403}, {"json", {{"error", {{"code", "AuthorizationFailed"}, {"message", "not allowed"}}}}}};
  // Serves the routes at Azure's fixed host names, signed by the fixture CA.
  FixedHostVendor azure(*ca_, morvane::testing::azure_hosts(), dir_.path(), routes);

  auto extractor = refresh_extractor();
  // ASSERT stops the test here if the facade produced a non-Azure extractor, since every later
  // line dereferences it.
  ASSERT_TRUE(extractor);
  // Groups are keyed by name, provisioningState becomes provisioning_state, and the subscription
  // id from the credentials is added.
  EXPECT_EQ(Json(extractor->extract_resource_groups()),
            Json::parse(R"({"rg-k8s": {"name": "rg-k8s", "location": "westeurope", "tags": {"team": "sre"},
                            "provisioning_state": "Succeeded", "subscription_id": "sub-1"}})"));
  const CollectedModels namespaces = extractor->extract_aks_namespaces();
  // Keys are cluster/namespace, so the two "default" namespaces stay separate assets instead of
  // overwriting each other.
  EXPECT_EQ(uids(namespaces), (std::vector<std::string>{"c1/default", "c2/default"}));
  // The resource group in aks_context comes from the cluster id's fifth part, as checked in the
  // first test.
  EXPECT_EQ(Json(namespaces["c2/default"]["aks_context"]),
            Json::parse(R"({"subscription_id": "sub-1", "resource_group": "rg-k8s", "cluster": "c2"})"));
  // The namespace has no creationTimestamp, so the field is present and null rather than missing.
  EXPECT_EQ(Json(namespaces["c1/default"]["metadata"]),
            Json::parse(R"({"name": "default", "uid": "u-ns", "creation_timestamp": null})"));

  // c2's credentials are refused the second time.
  const CollectedModels deployments = extractor->extract_aks_deployments();
  // Only c1's deployment is kept, because c2's second credential request is refused. The key grows
  // to cluster/namespace/name.
  EXPECT_EQ(uids(deployments), std::vector<std::string>{"c1/shop/web"});
  EXPECT_EQ(Json(deployments["c1/shop/web"]["metadata"]),
            Json::parse(R"({"name": "web", "namespace": "shop", "uid": "u-web",
                            "creation_timestamp": "2024-05-01T12:00:00Z", "labels": {"app": "web"}})"));
  EXPECT_EQ(Json(deployments["c1/shop/web"]["status"]),
            Json::parse(R"({"available_replicas": 2, "ready_replicas": 2, "replicas": 3})"));

  // resource_group is read from the VM's id (rg-app), and a VM without tags gets an empty tags
  // object.
  EXPECT_EQ(Json(extractor->extract_virtual_machines()["vm-1"]),
            Json::parse(R"({"name": "vm-1", "resource_group": "rg-app", "location": "westeurope",
                            "vm_size": "Standard_B2s", "os_type": "Linux", "provisioning_state": "Succeeded",
                            "network_interfaces": [{"id": "/nic/1"}], "tags": {}, "subscription_id": "sub-1"})"));
  // A refused listing returns an empty result but still records a failure, checked next.
  EXPECT_TRUE(extractor->extract_storage_accounts().empty());

  // Failures are listed in the order the steps ran: deployments before storage accounts.
  EXPECT_EQ(failed_steps(*extractor), (std::vector<std::string>{"extract_aks_deployments", "extract_storage_accounts"}));
  // rfind(prefix, 0) == 0 is a starts-with check. The error names the cluster that failed,
  // followed by the underlying message.
  EXPECT_EQ(extractor->failures()[0].error.rfind("Error extracting deployments from cluster c2: ", 0), 0u)
      << extractor->failures()[0].error;
  // After this step the store holds four kinds: resource groups, AKS namespaces, AKS deployments
  // and virtual machines. The refused storage-account kind adds nothing, which is what the size
  // check below counts.
  EXPECT_EQ(extractor->failures()[1].error.rfind("Error extracting storage accounts: ", 0), 0u)
      << extractor->failures()[1].error;
  // What was gathered stays in the store, kind by kind.
  EXPECT_EQ(extractor->get_collected_assets().size(), 4u);
  // The secret may appear in the token request body, but it must not appear in any log line.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// The Kubernetes walk table over a cluster's deployments, listed across its
// namespaces at once.
TEST_F(AzureExtractor, AClusterListingMeetsTheKubernetesWalkTable) {
  // One cluster fake, given each row's pages in turn on the same port.
  std::unique_ptr<FakeVendor> cluster;
  // Created once, on the first row. Each later row replaces the cluster fake on the same port, so
  // the kubeconfig built from the first cluster's URL stays valid.
  std::unique_ptr<FixedHostVendor> azure;
  // Each row carries the pages the deployment route returns, the number of objects that should be
  // kept, and a name for messages.
  for (const auto& c : morvane::testing::kubernetes_walk_cases()) {
    const Json script = {{"tls", ca_->tls()}, {"routes", {{"GET /apis/apps/v1/deployments", c.pages}}}};
    // The first row starts the cluster fake; later rows restart it with the new pages.
    morvane::testing::start_or_replace(cluster, dir_.path(), script, true, "cluster");
    // The Azure routes embed the kubeconfig, which depends only on the cluster's URL and CA, so
    // they are built once.
    if (!azure) {
      const std::string clusters = kSub + "/resourceGroups/rg-k8s/providers/Microsoft.ContainerService/managedClusters/";
      Json routes = Json::object();
      routes["POST /" + std::string(kTenant) + "/oauth2/v2.0/token"] = {
          {"json", {{"access_token", "eyJ.t"}, {"expires_in", 3599}}}};
      routes["GET " + kSub + "/providers/Microsoft.ContainerService/managedClusters"] = {
          {"json", {{"value", {{{"id", clusters + "c1"}, {"name", "c1"}, {"location", "westeurope"}}}}}}};
      routes["POST " + clusters + "c1/listClusterAdminCredential"] = {
          {"json", {{"kubeconfigs", {{{"name", "clusterAdmin"}, {"value", base64_encode(kubeconfig(*cluster))}}}}}}};
      azure = std::make_unique<FixedHostVendor>(*ca_, morvane::testing::azure_hosts(), dir_.path(), routes);
    }
    // A fresh extractor per row keeps failures and stored assets from leaking between rows.
    auto extractor = refresh_extractor();
    ASSERT_TRUE(extractor);
    // The walk bound from the shared table is applied so each row's page count is judged against
    // the same limit.
    extractor->set_walk_bound(morvane::testing::kKubernetesWalkBound);
    const CollectedModels kept = extractor->extract_aks_deployments();
    // The stored count for the kind must match the row, not just the returned models.
    EXPECT_EQ(extractor->get_collected_assets(core::protos::AZURE_AKS_DEPLOYMENT).size(), c.kept) << c.name;
    // Compares the returned models and any failure recorded for this step with what the row
    // expects.
    morvane::testing::expect_walk(c, kept, morvane::testing::step_failure(*extractor, "extract_aks_deployments"));
  }
}

// ----------------------------------------------------------- CloudWatch

// The Part's two widget cases and the readings around them: overrides and
// widget defaults, dimension objects, uneven pairs, and entries skipped.
TEST(CloudwatchDashboardMetrics, MetricWidgetsBecomeMetrics) {
  // One dashboard body and the metrics expected from it, projected to six fields.
  struct Case {
    const char* widgets;
    // Each expected row lists these six fields in order, so several metrics compare as a single
    // JSON array.
    const char* expected;  // [[namespace, metric, dimensions, statistic, period, region]]
  };
  // Case 1: name/value strings after namespace and metric become dimensions, and a trailing object
  // overrides stat; period defaults to 300 and region to the argument. Case 2: a widget without a
  // type is still read, and an entry that is a list of lists yields one metric per inner list,
  // with stat Average. Case 3: widget-level period, stat and region apply, a dimension object is
  // kept as is, an unpaired trailing name is dropped, and a trailing object overrides period and
  // region. Case 4: explorer, text and log widgets, plus malformed entries, give nothing.
  const std::vector<Case> cases = {
      {R"([{"type": "metric", "properties": {"title": "CPU",
            "metrics": [["AWS/EC2", "CPUUtilization", "InstanceId", "i-1", {"stat": "Maximum"}]]}}])",
       R"([["AWS/EC2", "CPUUtilization", [{"Name": "InstanceId", "Value": "i-1"}], "Maximum", 300, "us-east-1"]])"},
      {R"([{"properties": {"metrics": [[["AWS/EC2", "CPUUtilization"], ["AWS/ELB", "Latency"]]]}}])",
       R"([["AWS/EC2", "CPUUtilization", [], "Average", 300, "us-east-1"],
           ["AWS/ELB", "Latency", [], "Average", 300, "us-east-1"]])"},
      {R"([{"type": "metric", "properties": {"period": 60, "stat": "Sum", "region": "eu-west-1",
            "metrics": [["AWS/SQS", "NumberOfMessagesSent", {"Name": "QueueName", "Value": "jobs"}],
                        ["AWS/SQS", "ApproximateAgeOfOldestMessage", "QueueName", "jobs", "Extra",
                         {"period": 900, "region": "us-west-2"}]]}}])",
       R"([["AWS/SQS", "NumberOfMessagesSent", [{"Name": "QueueName", "Value": "jobs"}], "Sum", 60, "eu-west-1"],
           ["AWS/SQS", "ApproximateAgeOfOldestMessage", [{"Name": "QueueName", "Value": "jobs"}], "Sum", 900,
            "us-west-2"]])"},
      {R"([{"type": "explorer", "properties": {"metrics": [["AWS/EC2", "CPUUtilization"]]}},
           {"type": "text", "properties": {"markdown": "# notes"}},
           {"type": "log", "properties": {"query": "fields @message"}},
           {"type": "metric", "properties": {"metrics": [["AWS/EC2"], "AWS/EC2", [5, "CPUUtilization"], ["", "x"]]}}])",
       R"([])"},
  };
  // Each case runs through the same projection, so differences show up as one JSON diff.
  for (const auto& test : cases) {
    // Called with a dashboard name and a default region, which fills in any metric that names no
    // region.
    const Json metrics =
        cloudwatch_dashboard_metrics({{"widgets", Json::parse(test.widgets)}}, "checkout", "us-east-1");
    // Only six fields are compared, so other fields the function adds do not affect these cases.
    Json seen = Json::array();
    for (const auto& metric : metrics) {
      seen.push_back({metric["namespace"], metric["metric_name"], metric["dimensions"], metric["statistic"],
                      metric["period"], metric["region"]});
    }
    // Streaming the widget text names the failing case.
    EXPECT_EQ(seen, Json::parse(test.expected)) << test.widgets;
  }
}

// The fake checks every request's SigV4 signature against this key pair, so requests signed with
// any other pair are rejected.
constexpr const char* kAccessKey = "AKIDEXTRACTOR";
// Also used to check that the secret never reaches a log line.
constexpr const char* kSecretKey = "extractor/secret+key";

// Escapes the three characters that would break the XML element holding a dashboard's JSON body.
// Quotes are left as they are, since they are legal in XML element text.
std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// One SigV4-checking fake per test, started by start() with that test's routes, plus helpers to
// read back what the fake received.
class AwsExtractor : public ::testing::Test {
 protected:
  // Replaces any earlier fake. The sigv4 block makes the fake verify signatures made with
  // kAccessKey and kSecretKey.
  void start(Json routes) {
    fake_ = std::make_unique<FakeVendor>(
        dir_.path(), Json{{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}}, {"routes", routes}});
  }
  // Points an AWS client at the fake. The path picks the service route, for example "/ec2/".
  AWSBoto3ApiProcessor::Options options(const std::string& path = "/") const {
    AWSBoto3ApiProcessor::Options options;
    options.endpoint = fake_->url(path);
    return options;
  }
  //! The query-protocol actions the fake received, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> seen;
    for (const auto& request : fake_->requests()) {
      auto fields = morvane::testing::aws_form_fields(request["body"].get<std::string>());
      // A request with neither an Action field nor the header records an empty string.
      seen.push_back(fields.count("Action") ? fields["Action"] : request["headers"].value("x-amz-target", ""));
    }
    return seen;
  }

  // Scratch directory where the fake keeps its files.
  TempDir dir_{"morvane-aws-extractor"};
  // Stays null until start() is called. The EKS walk test relies on this to start the fake only
  // once.
  std::unique_ptr<FakeVendor> fake_;
  // Captures log lines for the secret checks.
  morvane::testing::ToolkitLogLines log_;
};

// The region's log groups form one asset named by the region; a dashboard
// with a metric widget is stored and one with text alone is not; refused
// alarms are told and the rest is kept.
TEST_F(AwsExtractor, CloudwatchKeepsLogGroupsAndDashboardsWhenAlarmsAreRefused) {
  // A single metric widget; its expected metric appears further down.
  const std::string body =
      R"({"widgets": [{"type": "metric", "properties": {"title": "CPU", "metrics": [["AWS/EC2", "CPUUtilization", "InstanceId", "i-1", {"stat": "Maximum"}]]}}]})";
  // Builds a GetDashboard XML answer. The widget JSON is escaped so it survives as the
  // DashboardBody text.
  const auto dashboard = [](const std::string& name, const std::string& widgets) {
    return Json{{"body", "<GetDashboardResponse><GetDashboardResult><DashboardName>" + name +
                             "</DashboardName><DashboardArn>arn:aws:cloudwatch::1:dashboard/" + name +
                             "</DashboardArn><DashboardBody>" + xml_escaped(widgets) +
                             "</DashboardBody></GetDashboardResult></GetDashboardResponse>"}};
  };
  // /cloudwatch/ answers in turn: ListDashboards, GetDashboard for checkout, GetDashboard for
  // notes, then a 403 for DescribeAlarms. The test must therefore call extract_dashboards before
  // extract_alarms, as the action list at the end confirms.
  start({{"POST /logs/",
          {{"json", {{"logGroups", {{{"logGroupName", "/aws/lambda/checkout"}}, {{"logGroupName", "/ecs/web"}}}}}}}},
         {"POST /cloudwatch/",
          {{{"body",
             "<ListDashboardsResponse><ListDashboardsResult><DashboardEntries>"
             "<member><DashboardName>checkout</DashboardName></member>"
             "<member><DashboardName>notes</DashboardName></member>"
             "</DashboardEntries></ListDashboardsResult></ListDashboardsResponse>"}},
           dashboard("checkout", body), dashboard("notes", R"({"widgets": [{"type": "text", "properties": {}}]})"),
           {{"status", 403},
            {"body", "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not authorized to "
                     "perform cloudwatch:DescribeAlarms</Message></Error></ErrorResponse>"}}}}});
  // Region eu-west-1 becomes the default region for dashboard metrics and the key of the log-group
  // asset.
  CloudwatchSourceMetadataExtractor extractor("refresh-index-1", "aws-connector", "eu-west-1", kAccessKey, kSecretKey,
                                              {}, {}, options());
  // All log groups of the region form one asset keyed by the region.
  EXPECT_EQ(Json(extractor.extract_log_groups()),
            Json::parse(R"({"eu-west-1": {"log_groups": ["/aws/lambda/checkout", "/ecs/web"]}})"));
  const CollectedModels dashboards = extractor.extract_dashboards();
  // The "notes" dashboard has only a text widget and is not stored.
  ASSERT_EQ(uids(dashboards), std::vector<std::string>{"checkout"});
  EXPECT_EQ(dashboards["checkout"]["dashboard_arn"], "arn:aws:cloudwatch::1:dashboard/checkout");
  // Region falls back to the extractor's region, unit is null when absent, and widget_title is
  // taken from the widget's title.
  EXPECT_EQ(Json(dashboards["checkout"]["widgets"]),
            Json::parse(R"([{"namespace": "AWS/EC2", "metric_name": "CPUUtilization",
                             "dimensions": [{"Name": "InstanceId", "Value": "i-1"}], "statistic": "Maximum",
                             "period": 300, "region": "eu-west-1", "unit": null, "widget_title": "CPU"}])"));
  // The refused alarm listing returns empty; the failure is checked next.
  EXPECT_TRUE(extractor.extract_alarms().empty());

  // Only the alarms step failed.
  EXPECT_EQ(failed_steps(extractor), std::vector<std::string>{"extract_alarms"});
  // The AWS error code from the XML body is carried into the failure text.
  EXPECT_NE(extractor.failures()[0].error.find("AccessDenied"), std::string::npos) << extractor.failures()[0].error;
  // Two kinds are stored: log groups and dashboards. Alarms add none.
  EXPECT_EQ(extractor.get_collected_assets().size(), 2u);
  // One GetDashboard per listed dashboard, including the one that is not stored.
  EXPECT_EQ(actions(), (std::vector<std::string>{"Logs_20140328.DescribeLogGroups", "ListDashboards", "GetDashboard",
                                                 "GetDashboard", "DescribeAlarms"}));
}

// DescribeDBInstances answers 100 instances at most with a Marker for the
// next page: every page is read.
TEST_F(AwsExtractor, RdsInstancesAreListedOverEveryPage) {
  // Each character of `ids` becomes one instance. For example, page("ab", "m1") yields db-a and
  // db-b with Marker m1, and an empty marker omits the tag, which ends the walk.
  const auto page = [](const std::string& ids, const std::string& marker) {
    std::string members;
    for (const char id : ids) {
      members += std::string("<DBInstance><DBInstanceIdentifier>db-") + id + "</DBInstanceIdentifier></DBInstance>";
    }
    return Json{{"body", "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>" + members +
                             "</DBInstances>" + (marker.empty() ? "" : "<Marker>" + marker + "</Marker>") +
                             "</DescribeDBInstancesResult></DescribeDBInstancesResponse>"}};
  };
  // Three answers served in turn: two instances, then one, then one with no Marker.
  start({{"POST /rds/", {page("ab", "m1"), page("c", "m2"), page("d", "")}}});
  // The API processor is used directly, pointed at the /rds/ route.
  AWSBoto3ApiProcessor rds("rds", "eu-west-1", kAccessKey, kSecretKey, "", "", options("/rds/"));
  const Json described = rds.rds_describe_instances();
  Json ids = Json::array();
  // Instances from all three pages are merged in page order.
  for (const auto& instance : described["DBInstances"]) ids.push_back(instance["DBInstanceIdentifier"]);
  EXPECT_EQ(ids, Json::parse(R"(["db-a", "db-b", "db-c", "db-d"])"));
  // The merged answer carries no Marker, since the last page had none.
  EXPECT_FALSE(described.contains("Marker"));
  // Records the Marker each request sent, with an empty string for none.
  std::vector<std::string> markers;
  for (const auto& request : fake_->requests()) {
    auto fields = morvane::testing::aws_form_fields(request["body"].get<std::string>());
    markers.push_back(fields.count("Marker") ? fields["Marker"] : "");
  }
  // The first request sends no Marker, and each later one echoes the previous page's marker.
  EXPECT_EQ(markers, (std::vector<std::string>{"", "m1", "m2"}));
}

// The metric walk follows NextToken within a namespace, keeps each
// dimension's values distinct, gives a namespace without metrics no asset,
// and records a failure after storing what it gathered.
TEST_F(AwsExtractor, MetricWalkPagesNamespacesAndStoresWhatItHadBeforeAFailure) {
  // A ListMetrics answer; an empty token omits NextToken, which ends that namespace.
  const auto page = [](const std::string& members, const std::string& token) {
    return Json{{"body", "<ListMetricsResponse><ListMetricsResult><Metrics>" + members + "</Metrics>" +
                             (token.empty() ? "" : "<NextToken>" + token + "</NextToken>") +
                             "</ListMetricsResult></ListMetricsResponse>"}};
  };
  // Every metric here is in AWS/AmplifyHosting, the first namespace the walk visits.
  const auto metric = [](const std::string& name, const std::string& dimensions) {
    return "<member><Namespace>AWS/AmplifyHosting</Namespace><MetricName>" + name + "</MetricName><Dimensions>" +
           dimensions + "</Dimensions></member>";
  };
  // Dimension members reused across metrics to show that values are merged per dimension name.
  const std::string instance_1 = "<member><Name>InstanceId</Name><Value>i-1</Value></member>";
  const std::string instance_2 = "<member><Name>InstanceId</Name><Value>i-2</Value></member>";
  const std::string group = "<member><Name>AutoScalingGroupName</Name><Value>web</Value></member>";
  // Answers in turn: page 1 of AmplifyHosting with token t2; page 2 with two more Requests
  // metrics; an empty page for the next namespace; a 403 Throttling for the one after.
  start({{"POST /cloudwatch/",
          {page(metric("Requests", instance_1), "t2"),
           page(metric("Requests", instance_1 + group) + metric("Requests", instance_2), ""), page("", ""),
           {{"status", 403},
            {"body", "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
                     "</ErrorResponse>"}}}}});
  // Same constructor as the dashboard test; the walk's region comes from here.
  CloudwatchSourceMetadataExtractor extractor("refresh-index-1", "aws-connector", "eu-west-1", kAccessKey, kSecretKey,
                                              {}, {}, options());
  (void)extractor.extract_metric();
  // The throttled namespace gives exactly one failure, and the walk stops there.
  ASSERT_EQ(extractor.failures().size(), 1u);
  EXPECT_EQ(extractor.failures()[0].step, "extract_metric");
  EXPECT_NE(extractor.failures()[0].error.find("Rate exceeded"), std::string::npos) << extractor.failures()[0].error;
  // What was gathered before the failure is stored. i-1 appears on both pages but is kept once,
  // i-2 is added, and DimensionNames lists names in first-seen order.
  const Json stored = Json(extractor.get_collected_assets(core::protos::CLOUDWATCH_METRIC));
  // The empty AWS/ApiGateway page has no key here: a namespace without metrics gives no asset.
  EXPECT_EQ(stored, Json::parse(R"({"AWS/AmplifyHosting": {"eu-west-1": {"Requests": {
      "Dimensions": {"InstanceId": ["i-1", "i-2"], "AutoScalingGroupName": ["web"]},
      "DimensionNames": ["InstanceId", "AutoScalingGroupName"]}}}})"));
  const auto requests = fake_->requests();
  // Exactly four requests were made, so nothing was called after the throttled one.
  ASSERT_EQ(requests.size(), 4u);
  const auto fields = [&](size_t at) { return morvane::testing::aws_form_fields(requests[at]["body"].get<std::string>()); };
  // The second request stays in the same namespace and carries the token from page 1.
  EXPECT_EQ(fields(1)["NextToken"], "t2");
  EXPECT_EQ(fields(1)["Namespace"], "AWS/AmplifyHosting");
  // The walk then moves on to AWS/ApiGateway and AWS/AppFlow, in that order.
  EXPECT_EQ(fields(2)["Namespace"], "AWS/ApiGateway");
  EXPECT_EQ(fields(3)["Namespace"], "AWS/AppFlow");
}

// One DescribeInstances call: instances under kind 0, named by their Name
// tag or else by their id; a refused call is told and nothing is stored.
TEST_F(AwsExtractor, Ec2InstancesAreNamedByTheirNameTag) {
  // Two reservations with one instance each. i-1 has a Name tag and a placement; i-2 has neither
  // tags nor placement.
  const std::string instances =
      "<DescribeInstancesResponse><reservationSet>"
      "<item><instancesSet><item><instanceId>i-1</instanceId><instanceType>t3.small</instanceType>"
      "<instanceState><code>16</code><name>running</name></instanceState>"
      "<placement><availabilityZone>eu-west-1a</availabilityZone></placement>"
      "<tagSet><item><key>Name</key><value>checkout-web</value></item><item><key>team</key><value>shop</value></item>"
      "</tagSet></item></instancesSet></item>"
      "<item><instancesSet><item><instanceId>i-2</instanceId><instanceType>m5.large</instanceType>"
      "<instanceState><code>80</code><name>stopped</name></instanceState></item></instancesSet></item>"
      "</reservationSet></DescribeInstancesResponse>";
  // The first DescribeInstances call gets the listing and the second gets a 401, which the second
  // extractor receives.
  start({{"POST /ec2/",
          {{{"body", instances}},
           {{"status", 401},
            {"body", "<Response><Errors><Error><Code>AuthFailure</Code><Message>AWS was not able to validate the "
                     "provided access credentials</Message></Error></Errors></Response>"}}}}});
  // Points at the /ec2/ route with region eu-west-1.
  AWSCloudWatchMetadataExtractor extractor("refresh-individual-1", "aws-connector", kAccessKey, kSecretKey,
                                           "eu-west-1", options("/ec2/"));
  const CollectedModels found = extractor.extract_ec2();
  // Instances are keyed by instance id, in listing order.
  EXPECT_EQ(uids(found), (std::vector<std::string>{"i-1", "i-2"}));
  EXPECT_EQ(found["i-1"]["name"], "checkout-web");
  EXPECT_EQ(Json(found["i-1"]["tags"]), Json::parse(R"({"Name": "checkout-web", "team": "shop"})"));
  EXPECT_EQ(found["i-1"]["availability_zone"], "eu-west-1a");
  // With no Name tag, the name falls back to the instance id.
  EXPECT_EQ(found["i-2"]["name"], "i-2");
  EXPECT_EQ(found["i-2"]["state"], "stopped");
  // An instance without a tagSet gets an empty tags object.
  EXPECT_EQ(Json(found["i-2"]["tags"]), Json::object());
  // The instances are stored under the UNKNOWN_MT kind.
  ASSERT_EQ(extractor.get_collected_assets().count(core::protos::UNKNOWN_MT), 1u);
  EXPECT_TRUE(extractor.failures().empty());
  // A single call, with no paging requests.
  EXPECT_EQ(actions(), std::vector<std::string>{"DescribeInstances"});

  // A second extractor, so the 401 lands on a clean store and failure list.
  AWSCloudWatchMetadataExtractor refused("refresh-individual-2", "aws-connector", kAccessKey, kSecretKey,
                                         "eu-west-1", options("/ec2/"));
  EXPECT_TRUE(refused.extract_ec2().empty());
  // A refused call stores no kind at all, not even an empty one.
  EXPECT_TRUE(refused.get_collected_assets().empty());
  EXPECT_EQ(failed_steps(refused), std::vector<std::string>{"extract_ec2"});
  // The failure text starts with the step's own prefix.
  EXPECT_EQ(refused.failures()[0].error.rfind("Error extracting EC2 instances: ", 0), 0u) << refused.failures()[0].error;
  // The secret key signs every request but must not appear in any log line.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
}

// ------------------------------------------------------------------ EKS

// The region's clusters over ListClusters' pages, then each cluster's objects
// through its REST API: the presigned token and the CA stay in memory.
TEST_F(AwsExtractor, EksClustersAreWalkedPerNamespaceWithTheirFailuresTold) {
  // This fixture has no CA of its own, so the cluster fake gets a local one. Its file is base64
  // encoded into DescribeCluster's answer.
  morvane::testing::TestCa ca;
  Json objects = Json::object();
  // The "jobs" namespace has no uid or creationTimestamp, so its asset shows the null fallback.
  objects["GET /api/v1/namespaces"] = {{"json", {{"items", {
      {{"metadata", {{"name", "web"}, {"uid", "n1"}, {"creationTimestamp", "2024-05-01T12:00:00Z"}}},
       {"status", {{"phase", "Active"}}}},
      {{"metadata", {{"name", "jobs"}}}}}}}}};
  // The deployment has labels, spec.replicas and two status counts, but no creationTimestamp.
  objects["GET /apis/apps/v1/namespaces/web/deployments"] = {{"json", {{"items", {
      {{"metadata", {{"name", "api"}, {"namespace", "web"}, {"uid", "d1"}, {"labels", {{"app", "api"}}}}},
       {"spec", {{"replicas", 3}}}, {"status", {{"availableReplicas", 2}, {"readyReplicas", 2}}}}}}}}};
  // A 500 for one namespace, so a per-namespace failure can be told while the other namespace is
  // kept.
  objects["GET /apis/apps/v1/namespaces/jobs/deployments"] = {{"status", 500}, {"json", Json::object()}};
  // Serves the cluster's Kubernetes API over TLS signed by `ca`.
  FakeVendor cluster(dir_.path(), {{"tls", ca.tls()}, {"routes", objects}}, true, "cluster");
  // DescribeCluster returns the CA as base64, so the file is encoded here.
  const std::string ca_data = base64_encode(*storage::read_file(ca.ca_file()));
  // ListClusters answers prod with nextToken t2, then "gone". DescribeCluster works for prod and
  // gives a 404 for gone.
  start({{"GET /clusters", answer({{"clusters", {"prod"}}, {"nextToken", "t2"}})},
         {"GET /clusters?nextToken=t2", answer({{"clusters", {"gone"}}})},
         {"GET /clusters/prod", answer({{"cluster", {{"endpoint", cluster.url("", "https")},
                                                     {"certificateAuthority", {{"data", ca_data}}}}}})},
         {"GET /clusters/gone", answer({{"message", "No cluster found"}}, 404)}});
  // EKS control-plane calls go to the SigV4-checking fake.
  EKSApiProcessor::Options options;
  options.endpoint = fake_->url("/");
  EksSourceMetadataExtractor eks("refresh-index-00000000", "eks", "eu-west-1", "", kAccessKey, kSecretKey, "", "",
                                 options);

  // The cluster listing walks both pages, and its asset lists gone too, because listing does not
  // describe clusters.
  EXPECT_EQ(eks.extract_clusters()["eu-west-1"], OrderedJson::parse(R"({"clusters": ["prod", "gone"]})"));
  const CollectedModels namespaces = eks.extract_namespaces();
  // Keys are region/cluster/namespace. gone's 404 costs only its own namespaces.
  ASSERT_EQ(uids(namespaces), (std::vector<std::string>{"eu-west-1/prod/web", "eu-west-1/prod/jobs"}));
  // creationTimestamp becomes creation_timestamp, and eks_context names the region and cluster.
  EXPECT_EQ(namespaces["eu-west-1/prod/web"], OrderedJson::parse(R"({"eks_context": {"region": "eu-west-1",
      "cluster": "prod"}, "metadata": {"name": "web", "uid": "n1", "creation_timestamp": "2024-05-01T12:00:00Z"},
      "status": {"phase": "Active"}})"));
  // A missing timestamp becomes null rather than an absent field.
  EXPECT_TRUE(namespaces["eu-west-1/prod/jobs"]["metadata"]["creation_timestamp"].is_null());

  const CollectedModels deployments = eks.extract_deployments();
  // Only web's deployment survives. jobs answers 500 and gone cannot be described.
  ASSERT_EQ(uids(deployments), std::vector<std::string>{"eu-west-1/prod/web/api"});
  // Missing creationTimestamp is null, status holds only the counts present, and annotations-free
  // metadata keeps labels.
  EXPECT_EQ(deployments["eu-west-1/prod/web/api"], OrderedJson::parse(R"({"eks_context": {"region": "eu-west-1",
      "cluster": "prod"}, "metadata": {"name": "api", "namespace": "web", "uid": "d1", "creation_timestamp": null,
      "labels": {"app": "api"}}, "spec": {"replicas": 3}, "status": {"available_replicas": 2, "ready_replicas": 2}})"));
  std::vector<std::string> errors;
  // Only the text before the first ": " is kept, so the underlying HTTP detail does not affect the
  // comparison. For example, "Error extracting deployments for cluster gone: ..." becomes
  // "extract_deployments: Error extracting deployments for cluster gone".
  for (const auto& failure : eks.failures()) errors.push_back(failure.step + ": " + failure.error.substr(0, failure.error.find(": ")));
  // Failures follow walk order: prod before gone, and within prod, namespaces in listing order.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "extract_namespaces: Error extracting namespaces for cluster gone",
                        "extract_deployments: Error extracting deployments for namespace jobs in cluster prod",
                        "extract_deployments: Error extracting deployments for cluster gone"}));

  // The single-namespace call takes the cluster and namespace by name and gives the same key
  // format.
  EXPECT_EQ(uids(eks.extract_deployments_for_namespace("prod", "web")), std::vector<std::string>{"eu-west-1/prod/web/api"});
  // Every cluster call carried the presigned token, and no log line shows it or the secret key.
  for (const auto& request : cluster.requests()) {
    // Each Kubernetes request to the cluster used a bearer token with the presigned k8s-aws-v1.
    // prefix.
    EXPECT_EQ(request["headers"]["authorization"].get<std::string>().rfind("Bearer k8s-aws-v1.", 0), 0u);
  }
  // Neither the secret key nor any presigned token may appear in the log.
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
    EXPECT_EQ(line.find("k8s-aws-v1."), std::string::npos) << line;
  }
}

// The Kubernetes walk table over one namespace's deployments.
TEST_F(AwsExtractor, ANamespaceListingMeetsTheKubernetesWalkTable) {
  // A local CA for the cluster fakes, encoded once, since every row reuses it.
  morvane::testing::TestCa ca;
  const std::string ca_data = base64_encode(*storage::read_file(ca.ca_file()));
  // One cluster fake, given each row's pages in turn on the same port.
  std::unique_ptr<FakeVendor> cluster;
  // The cluster fake lists one namespace, whose deployment route serves the row's pages.
  for (const auto& c : morvane::testing::kubernetes_walk_cases()) {
    Json objects = Json::object();
    objects["GET /api/v1/namespaces"] = {{"json", {{"items", {{{"metadata", {{"name", "jobs"}}}}}}}}};
    objects["GET /apis/apps/v1/namespaces/jobs/deployments"] = c.pages;
    // The fake is restarted on the same port, so the endpoint in the EKS answer stays valid across
    // rows.
    morvane::testing::start_or_replace(cluster, dir_.path(), {{"tls", ca.tls()}, {"routes", objects}}, true, "cluster");
    // The EKS fake is started only on the first row, since its answers depend only on the
    // cluster's URL and CA.
    if (!fake_) {
      start({{"GET /clusters", answer({{"clusters", {"prod"}}})},
             {"GET /clusters/prod", answer({{"cluster", {{"endpoint", cluster->url("", "https")},
                                                         {"certificateAuthority", {{"data", ca_data}}}}}})}});
    }
    // A new extractor per row keeps failures and stored assets separate between rows.
    EKSApiProcessor::Options options;
    options.endpoint = fake_->url("/");
    EksSourceMetadataExtractor eks("refresh-index-00000000", "eks", "eu-west-1", "", kAccessKey, kSecretKey, "", "",
                                   options);
    // Applies the table's walk bound so each row's page count is judged against the same limit.
    eks.set_walk_bound(morvane::testing::kKubernetesWalkBound);
    const CollectedModels kept = eks.extract_deployments();
    // The stored count for the EKS deployment kind must match the row.
    EXPECT_EQ(eks.get_collected_assets(core::protos::EKS_DEPLOYMENT).size(), c.kept) << c.name;
    // Compares the returned models and any failure for this step with the row.
    morvane::testing::expect_walk(c, kept, morvane::testing::step_failure(eks, "extract_deployments"));
  }
}

TEST_F(AwsExtractor, EksRefusedClusterListingRaisesFromTheWalks) {
  // Every ListClusters call is refused with EKS's own error message.
  start({{"GET /clusters", answer({{"message", "The security token included in the request is invalid"}}, 403)}});
  EKSApiProcessor::Options options;
  options.endpoint = fake_->url("/");
  EksSourceMetadataExtractor eks("refresh-index-00000000", "eks", "eu-west-1", "", kAccessKey, kSecretKey, "", "",
                                 options);
  // The cluster listing's own step records the refusal in EKS's words.
  EXPECT_TRUE(eks.extract_clusters().empty());
  // extract_services throws after recording its failure, while extract_namespaces records its
  // failure and returns empty.
  EXPECT_THROW(eks.extract_services(), std::exception);
  EXPECT_TRUE(eks.extract_namespaces().empty());
  // Each of the three steps recorded its own failure, in call order.
  EXPECT_EQ(failed_steps(eks), (std::vector<std::string>{"extract_clusters", "extract_services", "extract_namespaces"}));
  // The error carries the status and EKS's message.
  EXPECT_NE(eks.failures()[0].error.find("403: The security token included in the request is invalid"),
            std::string::npos)
      << eks.failures()[0].error;
  // The services failure starts with its own prefix and names the cluster page that failed.
  EXPECT_EQ(eks.failures()[1].error.rfind("Exception in EKS extract_services method: page 1 of clusters failed", 0), 0u)
      << eks.failures()[1].error;
  // No kind is stored when the listing itself is refused.
  EXPECT_TRUE(eks.get_collected_assets().empty());
}

// ------------------------------------------------------------------ GKE

class GkeExtractor : public morvane::testing::GoogleFakeTest {};

// Lists clusters across all locations with the "-" location wildcard.
TEST_F(GkeExtractor, ClustersAreKeptPerLocationAndARefusedListingIsTold) {
  const std::string listing = "GET /v1/projects/acme-ops/locations/-/clusters";
  // The first call lists two clusters named prod at different locations; the second call gets a
  // 403.
  start({{listing,
          {{{"json", {{"clusters", {{{"name", "prod"}, {"location", "europe-west1-b"}, {"status", "RUNNING"}},
                                    {{"name", "prod"}, {"location", "us-central1"}}}}}}},
           {{"status", 403}, {"json", {{"error", {{"code", 403}, {"message", "Permission denied on project"}}}}}}}}});
  // Takes the project and service account from the Google fake's base test.
  GCPConnectorMetadataExtractor extractor("refresh-individual-1", "gcp-connector", kProject, service_account_json());
  const CollectedModels clusters = extractor.extract_gke_clusters();
  // Keys are location/name, so the two prod clusters stay separate.
  EXPECT_EQ(uids(clusters), (std::vector<std::string>{"europe-west1-b/prod", "us-central1/prod"}));
  // The cluster's location is stored as its zone.
  EXPECT_EQ(clusters["us-central1/prod"]["zone"], "us-central1");
  EXPECT_EQ(clusters["us-central1/prod"]["project_id"], "acme-ops");
  // Both clusters are stored under the GKE cluster kind.
  EXPECT_EQ(extractor.get_collected_assets(core::protos::GKE_CLUSTER).size(), 2u);
  EXPECT_TRUE(extractor.failures().empty());

  // A second extractor receives the 403 from the route's second answer.
  GCPConnectorMetadataExtractor refused("refresh-individual-2", "gcp-connector", kProject, service_account_json());
  EXPECT_TRUE(refused.extract_gke_clusters().empty());
  EXPECT_EQ(failed_steps(refused), std::vector<std::string>{"extract_gke_clusters"});
  // Uses find, not a starts-with check, so the prefix may appear anywhere in the error.
  EXPECT_NE(refused.failures()[0].error.find("Error extracting GKE clusters: "), std::string::npos);
}

// The GKE extractor: clusters by zone, the Kubernetes objects of every
// cluster through its REST API (the CA and token from the container API,
// kept in memory), and the project's inventory.
class GkeObjects : public morvane::testing::GoogleFakeTest {
 protected:
  //! The Google fake listing prod (europe-west1-b, its API at `endpoint`) and
  //! two clusters without a zone, whose details are not found.
  void start_google(const std::string& endpoint, Json routes = Json::object()) {
    // Lists prod at europe-west1-b and two clusters with no location. No route describes a or b,
    // so their details are not found.
    routes["GET /v1/projects/acme-ops/locations/-/clusters"] = {
        {"json", {{"clusters", {{{"name", "prod"}, {"location", "europe-west1-b"}}, {{"name", "a"}}, {{"name", "b"}}}}}}};
    // Gives prod's API endpoint and the fixture CA as base64 clusterCaCertificate, so the
    // extractor can reach the cluster fake over TLS.
    routes["GET /v1/projects/acme-ops/locations/europe-west1-b/clusters/prod"] = {
        {"json", {{"endpoint", endpoint},
                  {"masterAuth", {{"clusterCaCertificate", base64_encode(*storage::read_file(ca_->ca_file()))}}}}}};
    // The caller's routes are served together with these two.
    start(routes);
  }
  // Builds a fresh extractor each time, so separate calls do not share failures or stored assets.
  GkeSourceMetadataExtractor extractor() const {
    return GkeSourceMetadataExtractor("refresh-index-00000000", "gke", kProject, service_account_json());
  }
  // Captures log lines for the token check.
  morvane::testing::ToolkitLogLines log_;
};

TEST_F(GkeObjects, ClustersWithoutAZoneShareTheDefaultOneAndEveryClusterIsWalkedWithItsFailuresTold) {
  // Namespaces web (Active) and jobs. jobs' deployment route answers 500.
  Json objects = Json::object();
  objects["GET /api/v1/namespaces"] = {
      {"json", {{"items", {{{"metadata", {{"name", "web"}}}, {"status", {{"phase", "Active"}}}},
                           {{"metadata", {{"name", "jobs"}}}}}}}}};
  // The second item has no metadata and is not kept, as the single uid below shows.
  objects["GET /apis/apps/v1/namespaces/web/deployments"] = {
      {"json", {{"items", {{{"metadata", {{"name", "api"}, {"namespace", "web"}}}, {"spec", {{"replicas", 2}}}},
                           {{"spec", Json::object()}}}}}}};
  objects["GET /apis/apps/v1/namespaces/jobs/deployments"] = {{"status", 500}, {"json", Json::object()}};
  // Served over TLS signed by the fixture CA, which start_google hands out as prod's CA.
  FakeVendor cluster(dir_.path(), {{"tls", ca_->tls()}, {"routes", objects}}, true, "cluster");
  // Passes the cluster's host as prod's endpoint.
  start_google(cluster.host());
  auto gke = extractor();

  const CollectedModels clusters = gke.extract_clusters();
  // Clusters with no location are grouped under us-central1-a, next to prod's own zone.
  EXPECT_EQ(uids(clusters), (std::vector<std::string>{"europe-west1-b", "us-central1-a"}));
  // The default-zone asset lists both location-less clusters in listing order.
  EXPECT_EQ(clusters["us-central1-a"], OrderedJson::parse(R"({"zone": "us-central1-a", "clusters": ["a", "b"]})"));

  const CollectedModels namespaces = gke.extract_namespaces();
  // Only prod can be reached, so only its namespaces are kept.
  EXPECT_EQ(uids(namespaces), (std::vector<std::string>{"europe-west1-b/prod/web", "europe-west1-b/prod/jobs"}));
  EXPECT_EQ(namespaces["europe-west1-b/prod/web"]["status"]["phase"], "Active");

  const CollectedModels deployments = gke.extract_deployments();
  ASSERT_EQ(uids(deployments), std::vector<std::string>{"europe-west1-b/prod/web/api"});
  // spec is kept as the cluster returned it.
  EXPECT_EQ(deployments["europe-west1-b/prod/web/api"]["spec"]["replicas"], 2);
  // gke_context records the zone and cluster of the deployment.
  EXPECT_EQ(deployments["europe-west1-b/prod/web/api"]["gke_context"],
            OrderedJson::parse(R"({"zone": "europe-west1-b", "cluster": "prod"})"));
  std::vector<std::string> errors;
  // Only deployment failures are checked, trimmed to the text before the first ": ".
  for (const auto& failure : gke.failures()) {
    if (failure.step == "extract_deployments") errors.push_back(failure.error.substr(0, failure.error.find(": ")));
  }
  // The namespace failure inside prod comes first, then one failure for each unreachable cluster,
  // naming the default zone.
  EXPECT_EQ(errors, (std::vector<std::string>{"Error extracting deployments for namespace jobs in cluster prod",
                                             "Error extracting deployments for cluster a in zone us-central1-a",
                                             "Error extracting deployments for cluster b in zone us-central1-a"}));

  // One namespace replaces the kind's stored mapping with its own objects.
  auto one = extractor();
  // The single-namespace call takes zone, cluster and namespace and returns that namespace's
  // deployments.
  EXPECT_EQ(uids(one.extract_deployments_for_namespace("europe-west1-b", "prod", "web")),
            std::vector<std::string>{"europe-west1-b/prod/web/api"});
  // The jobs call fails, returns empty and records its own step name.
  EXPECT_TRUE(one.extract_deployments_for_namespace("europe-west1-b", "prod", "jobs").empty());
  EXPECT_EQ(failed_steps(one), std::vector<std::string>{"extract_deployments_for_namespace"});
  // The failed jobs call leaves the mapping stored by the web call in place.
  EXPECT_EQ(uids(one.get_collected_assets(core::protos::GKE_DEPLOYMENT)),
            std::vector<std::string>{"europe-west1-b/prod/web/api"});
  // The access token must not appear in any log line.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(GkeObjects, ARefusedClusterListingIsRecordedAndRaised) {
  // A refused cluster listing, the only route served.
  start({{"GET /v1/projects/acme-ops/locations/-/clusters", {{"status", 403}, {"json", {{"error", {{"code", 403}}}}}}}});
  auto gke = extractor();
  // Unlike the EKS extractor, GKE's cluster listing throws after recording its failure.
  EXPECT_THROW(gke.extract_clusters(), std::exception);
  // Services depend on the cluster listing and throw too.
  EXPECT_THROW(gke.extract_services(), std::exception);
  EXPECT_EQ(failed_steps(gke), (std::vector<std::string>{"extract_clusters", "extract_services"}));
  // The services failure starts with its GKE-specific prefix.
  EXPECT_EQ(gke.failures()[1].error.rfind("Exception in GKE extract_services method: ", 0), 0u);
  // Nothing is stored when the listing fails.
  EXPECT_TRUE(gke.get_collected_assets().empty());
}

TEST_F(GkeObjects, InventoryItemsCarryTheirContextAndFunctionsKeepVariableNamesOnly) {
  Json routes = Json::object();
  // One function whose environment variable holds a secret value, checked below to be dropped
  // while the variable's name is kept.
  routes["GET /v1/projects/acme-ops/locations/-/functions"] = {{"json", Json::parse(R"({"functions": [
      {"name": "projects/acme-ops/locations/us-east1/functions/resize", "runtime": "python311",
       "environmentVariables": {"DB_PASSWORD": "hunter2-secret-value"}}]})")}};
  // Two SQL instances, each with a database named shop.
  routes["GET /sql/v1beta4/projects/acme-ops/instances"] = {
      {"json", Json::parse(R"({"items": [{"name": "orders"}, {"name": "billing"}]})")}};
  routes["GET /sql/v1beta4/projects/acme-ops/instances/orders/databases"] = {
      {"json", Json::parse(R"({"items": [{"name": "shop", "instance": "orders"}]})")}};
  routes["GET /sql/v1beta4/projects/acme-ops/instances/billing/databases"] = {
      {"json", Json::parse(R"({"items": [{"name": "shop", "instance": "billing"}]})")}};
  // A refused alert-policy listing.
  routes["GET /v3/projects/acme-ops/alertPolicies"] = {{"status", 403}, {"json", {{"error", {{"code", 403}}}}}};
  // The cluster endpoint is irrelevant here, since these steps do not reach any cluster.
  start_google("127.0.0.1", routes);
  auto gke = extractor();

  const CollectedModels functions = gke.extract_cloud_functions();
  // The key is the location taken from the function's name, a "/", then the full name.
  ASSERT_EQ(uids(functions), std::vector<std::string>{"us-east1/projects/acme-ops/locations/us-east1/functions/resize"});
  // The only entry, taken by iterator rather than by its long key.
  const auto& resize = functions.begin().value();
  // Functions carry only the project id in their context.
  EXPECT_EQ(resize["gcp_context"], OrderedJson::parse(R"({"project_id": "acme-ops"})"));
  // The variable's value is absent from the whole stored entry.
  EXPECT_EQ(resize.dump().find("hunter2-secret-value"), std::string::npos) << resize.dump();

  const CollectedModels databases = gke.extract_cloud_sql_databases();
  // Keys are instance/database, so the same database name in two instances gives two assets.
  EXPECT_EQ(uids(databases), (std::vector<std::string>{"orders/shop", "billing/shop"}));
  // SQL databases also name their instance in the context.
  EXPECT_EQ(databases["billing/shop"]["gcp_context"],
            OrderedJson::parse(R"({"project_id": "acme-ops", "instance": "billing"})"));

  // A refused listing is a failure, not an empty project.
  EXPECT_TRUE(gke.extract_alert_policies().empty());
  // The refused listing is the only failure.
  EXPECT_EQ(failed_steps(gke), std::vector<std::string>{"extract_alert_policies"});
  // The error starts with the step's own prefix.
  EXPECT_EQ(gke.failures()[0].error.rfind("Error extracting alert policies: ", 0), 0u);
  // The secret value never reaches a log line either.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("hunter2-secret-value"), std::string::npos) << line;
}

// ------------------------------------------------------------------ GCM

class GcmExtractor : public morvane::testing::GoogleFakeTest {};

TEST_F(GcmExtractor, DescriptorsDashboardsAndCloudRunServicesAreKeptAndAFailingDashboardCostsOnlyItself) {
  // Local capture of log lines for this test only.
  morvane::testing::ToolkitLogLines log;
  // Wraps a JSON literal as a 200 answer.
  const auto page = [](const char* text) { return Json{{"json", Json::parse(text)}}; };
  Json routes = Json::object();
  // The descriptor without a "type" is skipped, as the uids below show.
  routes["GET /v3/projects/acme-ops/metricDescriptors"] =
      page(R"({"metricDescriptors": [{"type": "run.googleapis.com/request_count"}, {"name": "no type"},
                                     {"type": "custom.googleapis.com/orders"}]})");
  // Page 1 lists abc and a dashboard without a name, with nextPageToken d2.
  routes["GET /v1/projects/acme-ops/dashboards"] = page(R"({"dashboards": [
      {"name": "projects/7/dashboards/abc", "displayName": "Ops", "etag": "e1"}, {"displayName": "nameless"}],
      "nextPageToken": "d2"})");
  // Page 2 lists gone and grid.
  routes["GET /v1/projects/acme-ops/dashboards?pageToken=d2"] =
      page(R"({"dashboards": [{"name": "projects/7/dashboards/gone"}, {"name": "projects/7/dashboards/grid"}]})");
  // abc's tile carries width and plotData beside the title; only the title is kept.
  routes["GET /v1/projects/acme-ops/dashboards/abc"] = page(R"({"name": "projects/7/dashboards/abc",
      "mosaicLayout": {"tiles": [{"width": 6, "widget": {"title": "Latency", "plotData": [1, 2]}}]}})");
  // Fetching gone's details returns a 404.
  routes["GET /v1/projects/acme-ops/dashboards/gone"] = {{"status", 404}, {"json", {{"error", {{"code", 404}}}}}};
  // grid has widgets under gridLayout and an empty mosaicLayout; its widgets come from gridLayout.
  routes["GET /v1/projects/acme-ops/dashboards/grid"] =
      page(R"({"gridLayout": {"widgets": [{"title": "Errors"}]}, "mosaicLayout": {"tiles": []}})");
  // One Cloud Run service, named with its location.
  routes["GET /v2/projects/acme-ops/locations/-/services"] =
      page(R"({"services": [{"name": "projects/acme-ops/locations/us-central1/services/checkout"}]})");
  start(routes);
  // A fresh extractor; its collection order is checked at the end.
  GcmSourceMetadataExtractor extractor("refresh-index-00000000", "gcm", kProject, service_account_json());

  // Descriptors are keyed by type, in listing order.
  EXPECT_EQ(uids(extractor.extract_metric_descriptors()),
            (std::vector<std::string>{"run.googleapis.com/request_count", "custom.googleapis.com/orders"}));

  const CollectedModels dashboards = extractor.extract_dashboard_entities();
  // Keys are the last segment of the dashboard name. The nameless entry is skipped, and gone
  // fails.
  EXPECT_EQ(uids(dashboards), (std::vector<std::string>{"abc", "grid"}));
  // The entry keeps displayName, etag and name from the listing, plus widgets reduced to their
  // titles.
  EXPECT_EQ(dashboards["abc"], OrderedJson::parse(R"({"displayName": "Ops", "etag": "e1",
      "name": "projects/7/dashboards/abc", "widgets": [{"title": "Latency"}]})"));
  // A dashboard listed without displayName stores an empty string.
  EXPECT_EQ(dashboards["grid"]["displayName"], "");
  EXPECT_EQ(dashboards["grid"]["widgets"], OrderedJson::parse(R"([{"title": "Errors"}])"));
  // gone's 404 gives the only failure, and the other dashboards are kept.
  ASSERT_EQ(failed_steps(extractor), std::vector<std::string>{"extract_dashboard_entities"});
  // The error starts with the step's own prefix.
  EXPECT_EQ(extractor.failures()[0].error.rfind("Error extracting gcm dashboard entity: ", 0), 0u);

  const CollectedModels services = extractor.extract_cloud_run_services();
  // The key is the service name, a colon, and the location from its full name.
  ASSERT_EQ(uids(services), std::vector<std::string>{"checkout:us-central1"});
  const auto& checkout = services["checkout:us-central1"];
  EXPECT_EQ(checkout["project_id"], "acme-ops");
  // The URL comes from the shared builder, for the same project, location and service.
  EXPECT_EQ(checkout["url"], cloud_run_metrics_url("acme-ops", "us-central1", "checkout"));
  // One metric entry for each query set in the service dashboard table.
  ASSERT_EQ(checkout["metrics"].size(), gcm_service_dashboard_queries().size());
  EXPECT_EQ(checkout["metrics"][0]["metric_name"], gcm_service_dashboard_queries()[0].title);
  // Each metric has as many aggregations as its query set has queries.
  EXPECT_EQ(checkout["metrics"][0]["aggregations"].size(), gcm_service_dashboard_queries()[0].queries.size());

  // Kinds are recorded in the order they were first stored: metrics, dashboards, then Cloud Run
  // services.
  EXPECT_EQ(extractor.collection_order(),
            (std::vector<SourceModelType>{core::protos::GCM_METRIC, core::protos::GCM_DASHBOARD,
                                          core::protos::GCM_CLOUD_RUN_SERVICE_DASHBOARD}));
  // The access token must not appear in any log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(GcmExtractor, DescriptorsAreReadOverEveryPageAndAFailingPageKeepsTheEarlierOnes) {
  // 250 descriptors, 100 a page, as the vendor pages them.
  const std::string listing = "GET /v3/projects/acme-ops/metricDescriptors";
  // Builds `count` descriptors numbered from `first`. For example, page(200, 50, "") gives m200 to
  // m249 and no nextPageToken, which ends the walk.
  const auto page = [](int first, int count, const std::string& next) {
    Json descriptors = Json::array();
    for (int i = first; i < first + count; ++i) descriptors.push_back({{"type", "custom.googleapis.com/m" + std::to_string(i)}});
    Json body = {{"metricDescriptors", descriptors}};
    if (!next.empty()) body["nextPageToken"] = next;
    return Json{{"json", body}};
  };
  Json routes = Json::object();
  // Three pages of 100, 100 and 50, chained by tokens t2 and t3.
  routes[listing] = page(0, 100, "t2");
  routes[listing + "?pageToken=t2"] = page(100, 100, "t3");
  routes[listing + "?pageToken=t3"] = page(200, 50, "");
  // Starts the Google fake with the three-page routes.
  start(routes);
  GcmSourceMetadataExtractor extractor("refresh-index-00000000", "gcm", kProject, service_account_json());
  const CollectedModels descriptors = extractor.extract_metric_descriptors();
  // All three pages are read: 100 + 100 + 50 = 250.
  EXPECT_EQ(descriptors.size(), 250u);
  // The last descriptor of the last page is present.
  EXPECT_TRUE(descriptors.contains("custom.googleapis.com/m249"));
  // A complete walk records no failure.
  EXPECT_TRUE(extractor.failures().empty());
  // The connection test needs only the first page.
  EXPECT_TRUE(GcmApiProcessor(kProject, service_account_json()).test_connection());
  // Counts requests to /v3/: three from the walk plus one from the connection test makes 4, so the
  // test reads only the first page.
  size_t listed = 0;
  for (const auto& request : fake_->requests()) listed += request["url"].get<std::string>().rfind("/v3/", 0) == 0;
  EXPECT_EQ(listed, 4u);

  // The last page refused: the first two pages stay, the failure is told.
  routes[listing + "?pageToken=t3"] = {{"status", 500}, {"json", {{"error", {{"code", 500}, {"message", "backend error"}}}}}};
  // Restarted with the last page answering 500.
  start(routes);
  // A fresh extractor, so the earlier walk's store does not count.
  GcmSourceMetadataExtractor cut("refresh-index-00000000", "gcm", kProject, service_account_json());
  // The first two pages, 100 + 100 = 200 descriptors, are returned even though the third fails.
  EXPECT_EQ(cut.extract_metric_descriptors().size(), 200u);
  // Those 200 are also stored under the metric kind.
  EXPECT_EQ(cut.get_collected_assets(core::protos::GCM_METRIC).size(), 200u);
  ASSERT_EQ(failed_steps(cut), std::vector<std::string>{"extract_metric_descriptors"});
  // The backend's message is carried into the failure text.
  EXPECT_NE(cut.failures()[0].error.find("backend error"), std::string::npos) << cut.failures()[0].error;
}

TEST_F(GcmExtractor, ARefusedListingIsRecordedAndStoresNothing) {
  // The very first page is refused.
  start({{"GET /v3/projects/acme-ops/metricDescriptors", {{"status", 403}, {"json", {{"error", {{"code", 403}}}}}}}});
  GcmSourceMetadataExtractor extractor("refresh-index-00000000", "gcm", kProject, service_account_json());
  // No page was read, so nothing is returned.
  EXPECT_TRUE(extractor.extract_metric_descriptors().empty());
  // A failure before any page stores no kind at all.
  EXPECT_TRUE(extractor.get_collected_assets().empty());
  ASSERT_EQ(failed_steps(extractor), std::vector<std::string>{"extract_metric_descriptors"});
  // The error starts with the step's own prefix.
  EXPECT_EQ(extractor.failures()[0].error.rfind("Error extracting metric descriptors: ", 0), 0u);
}

}  // namespace
}  // namespace cloud_extractors_test
}  // namespace morvane::toolkit
