/*
 * Turns Azure listings into the toolkit's collected metadata models, one extraction step per kind
 * of object. Each step is a kind record (ListingKind, AksKind or NestedKind) run by one of three
 * drivers: a flat subscription listing, a walk of every AKS cluster's Kubernetes objects, or a
 * listing of parents followed by each parent's children. Items become ordered metadata objects
 * through Field tables, where each field either reads a path in the item and falls back to an
 * empty value of its type, or takes a value from the Context (subscription, resource group from
 * the item's id, parent name). A cut or failed listing is recorded with record_failure and what it
 * read is kept, while a listing that gave nothing throws from listed. The processor's take_unread
 * and take_failure give their text once, so each driver reads them right after the listing they
 * describe.
 */
#include "families/azure/azure_metadata_extractor.h"

#include <functional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

namespace {

using extractors::member_at;
using Listing = AzureApiProcessor::Listing;

//! What a missing (or mistyped) value reads as.
enum class Empty { text, list, object, none };
//! Where a metadata value comes from.
enum class From { path, resource_group, subscription_id, parent, azure_context };

// One metadata entry's recipe: name is the output key, path is walked from the item only for
// From::path fields and ignored by computed ones, and empty decides what a missing or mistyped
// value becomes.
struct Field {
  std::string_view name;
  std::vector<std::string_view> path;
  Empty empty = Empty::text;
  From from = From::path;
  //! For an object: only these members (null when missing).
  std::vector<std::string_view> keys = {};
};

// Shorthands for path fields, named by the fallback they use; value keeps whatever the path holds,
// and computed takes no path because build fills it from the Context.
Field text(std::string_view name, std::vector<std::string_view> path) { return {name, std::move(path), Empty::text}; }
Field list(std::string_view name, std::vector<std::string_view> path) { return {name, std::move(path), Empty::list}; }
Field object(std::string_view name, std::vector<std::string_view> path) {
  return {name, std::move(path), Empty::object};
}
Field value(std::string_view name, std::vector<std::string_view> path) { return {name, std::move(path), Empty::none}; }
Field computed(std::string_view name, From from) { return {name, {}, Empty::none, from}; }

// Fields shared by the flat listings below; kResourceGroup and kSubscription come from the
// Context, not from the item.
const Field kName = text("name", {"name"});
const Field kResourceGroup = computed("resource_group", From::resource_group);
const Field kLocation = text("location", {"location"});
const Field kTags = object("tags", {"tags"});
const Field kSubscription = computed("subscription_id", From::subscription_id);
const Field kProvisioning = text("provisioning_state", {"properties", "provisioningState"});

// Reads the field's path and applies its fallback: with Empty::text a number at the path becomes
// "", with Empty::list a missing array becomes [], with Empty::object a non-object becomes {}, and
// Empty::none returns what member_at found unchanged.
Json read(const Json& item, const Field& field) {
  const Json found = member_at(item, field.path);
  switch (field.empty) {
    case Empty::text:
      return found.is_string() ? found : Json("");
    case Empty::list:
      return found.is_array() ? found : Json::array();
    case Empty::object: {
      if (!found.is_object()) return Json::object();
      if (field.keys.empty()) return found;
      // With keys named, exactly those members are kept: keys {"blob","file"} over
      // {"blob":"x","dfs":"y"} give {"blob":"x","file":null}.
      Json kept = Json::object();
      for (const auto key : field.keys) kept[std::string(key)] = found.value(std::string(key), Json());
      return kept;
    }
    case Empty::none:
      break;
  }
  return found;
}

//! Where computed fields take their values.
struct Context {
  // A reference, so a Context must not outlive the string it names; every call in this file passes
  // subscription_id_.
  const std::string& subscription_id;
  std::string resource_group;
  // Empty except in extract_nested, where it holds the parent's name for From::parent fields.
  std::string parent;
};

// Fields are written in the table's order, so the output's keys follow the table; computed fields
// ignore the item entirely.
OrderedJson build(const Json& item, const std::vector<Field>& fields, const Context& context) {
  OrderedJson metadata = OrderedJson::object();
  for (const auto& field : fields) {
    const std::string name(field.name);
    switch (field.from) {
      case From::path:
        metadata[name] = read(item, field);
        break;
      case From::resource_group:
        metadata[name] = context.resource_group;
        break;
      case From::subscription_id:
        metadata[name] = context.subscription_id;
        break;
      case From::parent:
        metadata[name] = context.parent;
        break;
      case From::azure_context:
        // azure_context nests both values, e.g. {"subscription_id":"s1","resource_group":"rg1"}.
        metadata[name] = {{"subscription_id", context.subscription_id}, {"resource_group", context.resource_group}};
        break;
    }
  }
  return metadata;
}

//! Why a listing that gave nothing failed, in the service's words.
std::string failure_words(AzureApiProcessor& azure) {
  // take_failure gives its words once, so this is called only after a listing came back as
  // nullopt, and after any take_unread for that listing.
  const std::string failure = azure.take_failure();
  return failure.empty() ? std::string() : ": " + failure;
}

//! A listing's items; a listing that gave nothing failed, and says why.
std::vector<Json> listed(const Listing& listing, AzureApiProcessor& azure,
                         std::string_view what = "the Azure listing") {
  // A nullopt listing throws, e.g. "the listing of AKS clusters failed: <words>"; an empty vector
  // is a listing that succeeded with no items and just yields nothing.
  if (!listing) throw ToolkitError(std::string(what) + " failed" + failure_words(azure));
  return *listing;
}

//! One bound shared by every listing of an extraction step, for as long as
//! this lives.
class SharedWalk {
 public:
  // Installs the bound on the client for every listing made while this object lives, and the
  // destructor removes it, so an exception leaving the step cannot leave the client holding a dead
  // bound; copying is deleted so one owner sets and clears the pointer.
  explicit SharedWalk(AzureRESTClient& client) : client_(client) { client_.set_walk(&walk_); }
  ~SharedWalk() { client_.set_walk(nullptr); }
  SharedWalk(const SharedWalk&) = delete;
  SharedWalk& operator=(const SharedWalk&) = delete;
  bool reached() const { return walk_.reached(); }

 private:
  AzureRESTClient& client_;
  // Counts "items" up to AzureRESTClient::kMaxItems across every listing made under it, parents
  // and children alike.
  extractors::WalkBound walk_{"items", AzureRESTClient::kMaxItems};
};

// The item's resource group from its id; "" when the item has no id or the id has fewer than four
// slashes.
std::string id_resource_group(const Json& item) { return azure_resource_group_of(extractors::text_at(item, {"id"})); }

}  // namespace

// Returns the segment after the fourth slash, up to the next slash or the end:
// "/subscriptions/s1/resourceGroups/rg1/providers/x" gives "rg1",
// "/subscriptions/s1/resourceGroups/rg1" also gives "rg1" because npos makes substr run to the
// end, and "/subscriptions/s1" gives "". The segment before it is not checked.
std::string azure_resource_group_of(const std::string& id) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t slash = id.find('/', start);
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
  return id.substr(start, id.find('/', start) - start);
}

// One flat listing step: method and failure name it in recorded failures, list calls the
// processor, and uid picks the item member used as each model's key.
struct AzureConnectorMetadataExtractor::ListingKind {
  std::string_view method;
  SourceModelType model_type;
  std::string_view failure;  // the log line's words before the error
  std::function<Listing(AzureApiProcessor&)> list;
  // Items whose uid member is missing or empty are skipped.
  std::string_view uid = "name";
  //! Empty: the item as the processor gives it.
  std::vector<Field> fields;
};

//! A section of an AKS object's metadata: `fields` of the object's member
//! `source`, or that member whole when no fields are named.
struct Section {
  // Both the member read from the Kubernetes object and the key its section is written under in
  // the metadata.
  std::string_view name;
  std::vector<Field> fields;
};

// One AKS object step: noun names the WalkBound and the step's failure prefix, while cluster_noun
// names a cluster's failure and, when it is "namespaces", drops the namespace from the model key.
struct AzureConnectorMetadataExtractor::AksKind {
  std::string_view method;
  SourceModelType model_type;
  std::string_view noun;          // "AKS <noun>" in the method's failure
  std::string_view cluster_noun;  // in a cluster's failure
  //! The API group's path ({"apis", "apps", "v1"}) and the collection.
  std::vector<std::string> api;
  std::string_view collection;
  std::vector<Section> sections;
};

// One parent-then-children step: list_parents lists the parents, list is called once per parent
// with the group from the parent's id and the parent's name, and fields build each child with that
// name in the Context.
struct AzureConnectorMetadataExtractor::NestedKind {
  std::string_view method;
  SourceModelType model_type;
  std::string_view failure;
  std::function<Listing(AzureApiProcessor&)> list_parents;
  std::string_view parents;       // what the parents are, for a failed parent listing
  std::string_view parent_failure;  // "<words> <parent>: <error>"
  std::function<Listing(AzureApiProcessor&, const std::string& group, const std::string& parent)> list;
  std::vector<Field> fields;
};

// subscription_id_ is read after being moved into; members initialize in declaration order, so
// this holds only while subscription_id_ is declared before processor_.
AzureConnectorMetadataExtractor::AzureConnectorMetadataExtractor(std::string request_id_, std::string connector_name_,
                                                                 std::string subscription_id,
                                                                 const std::string& tenant_id,
                                                                 const std::string& client_id,
                                                                 const std::string& client_secret,
                                                                 AzureEndpoints endpoints)
    : SourceMetadataExtractor(std::move(request_id_), std::move(connector_name_), core::protos::AZURE),
      subscription_id_(std::move(subscription_id)),
      processor_(std::make_unique<AzureApiProcessor>(subscription_id_, tenant_id, client_id, client_secret,
                                                     std::move(endpoints))) {}

// Runs one flat listing inside guarded_extraction: a cut listing records why and keeps its items,
// a failed one throws from listed with the service's words, and every item with a key becomes a
// model, raw or built from fields.
CollectedModels AzureConnectorMetadataExtractor::extract_listing(const ListingKind& kind) {
  return extractors::guarded_extraction(*this, kind.method, kind.model_type, std::string(kind.failure),
                                        [&](CollectedModels& into) {
    const Listing listing = kind.list(*processor_);
    // A listing cut after its first page keeps what it read; the cut is told.
    if (const std::string unread = processor_->take_unread(); !unread.empty()) {
      // take_unread is read even when the listing failed; per the processor it is empty then, so
      // the failure is told only once, by listed.
      record_failure(std::string(kind.method), std::string(kind.failure) + unread);
    }
    for (const auto& item : listed(listing, *processor_)) {
      const std::string uid = extractors::text_at(item, {kind.uid});
      if (uid.empty()) continue;
      if (kind.fields.empty()) {
        // Two items with the same key leave only the later one.
        into[uid] = item;
      } else {
        // The resource group comes from the item's own id, not from any filter the listing was
        // given.
        into[uid] = build(item, kind.fields, {subscription_id_, id_resource_group(item), {}});
      }
    }
  });
}

// Lists every cluster, walks each one's objects of kind.collection under one shared bound, and
// keys each model cluster/namespace/name, or cluster/name for namespaces: deployment web in
// namespace default on cluster prod becomes "prod/default/web".
CollectedModels AzureConnectorMetadataExtractor::extract_aks(const AksKind& kind) {
  // Namespaces are cluster-scoped objects, so their key has no namespace part.
  const bool namespaces = kind.cluster_noun == "namespaces";
  return extractors::guarded_extraction(
      *this, kind.method, kind.model_type, "Error extracting AKS " + std::string(kind.noun) + ": ",
      [&](CollectedModels& into) {
        // Every cluster's listing is one walk under one bound, counted as
        // its pages arrive; a cluster whose listing fails keeps what it
        // listed before, and its failure is told with the cluster's words.
        extractors::WalkBound walk(std::string(kind.noun), walk_bound_);
        // A failed cluster listing throws and ends the step; a cluster without a name is skipped.
        for (const auto& cluster : listed(processor_->aks_list_clusters(), *processor_, "the listing of AKS clusters")) {
          const std::string name = extractors::text_at(cluster, {"name"});
          if (name.empty()) continue;
          const std::string group = id_resource_group(cluster);
          try {
            // The empty namespace asks aks_walk_objects for the objects of all namespaces.
            processor_->aks_walk_objects(group, name, {}, kind.api, std::string(kind.collection), walk,
                                         [&](Json&& object) {
              const std::string object_name = extractors::text_at(object, {"metadata", "name"});
              const std::string namespace_name = extractors::text_at(object, {"metadata", "namespace"});
              // Objects without a name are dropped, but one without a namespace keeps an empty
              // one, giving a key such as "prod//web".
              if (object_name.empty()) return;
              OrderedJson metadata = OrderedJson::object();
              for (const auto& section : kind.sections) {
                const Json source = member_at(object, {section.name});
                if (section.fields.empty()) {
                  // A section with no fields keeps the member whole, such as a namespace's status,
                  // or {} when it is not an object.
                  metadata[std::string(section.name)] = source.is_object() ? source : Json::object();
                } else {
                  metadata[std::string(section.name)] = build(source, section.fields, {subscription_id_, group, {}});
                }
              }
              // aks_context ties each model to its cluster's subscription and group, which the key
              // does not carry.
              metadata["aks_context"] = {{"subscription_id", subscription_id_}, {"resource_group", group}, {"cluster", name}};
              into[name + "/" + (namespaces ? object_name : namespace_name + "/" + object_name)] = std::move(metadata);
            });
          } catch (const extractors::ExtractionCut&) {
            throw;
          } catch (const std::exception& error) {
            // Other errors are recorded against this cluster and the loop goes on; objects already
            // kept from it stay in into.
            record_failure(std::string(kind.method), "Error extracting " + std::string(kind.cluster_noun) +
                                                         " from cluster " + name + ": " + error.what());
          }
        }
      });
}

// Lists the parents, then each parent's children, keyed parent/child, all under one SharedWalk; a
// cut or failed child listing is recorded per parent, and reaching the bound stops at the parent
// where it happened.
CollectedModels AzureConnectorMetadataExtractor::extract_nested(const NestedKind& kind) {
  return extractors::guarded_extraction(*this, kind.method, kind.model_type, std::string(kind.failure),
                                        [&](CollectedModels& into) {
    // The parents and every parent's children are one walk under one bound.
    const SharedWalk walk(processor_->client());
    // Listed while the SharedWalk is installed, so the parents count toward the same bound as the
    // children.
    const Listing parents = kind.list_parents(*processor_);
    if (const std::string unread = processor_->take_unread(); !unread.empty()) {
      record_failure(std::string(kind.method), std::string(kind.failure) + unread);
      if (walk.reached()) return;  // the bound, recorded: no child is listed
    }
    // A failed parents listing throws; a cut one still gives the parents it read, each listed
    // below.
    for (const auto& parent : listed(parents, *processor_, "the listing of " + std::string(kind.parents))) {
      const std::string parent_name = extractors::text_at(parent, {"name"});
      if (parent_name.empty()) continue;
      // Each child listing needs the parent's resource group, read from the parent's id.
      const std::string group = id_resource_group(parent);
      const auto children = kind.list(*processor_, group, parent_name);
      bool cut_at_bound = false;
      // take_unread is read right after the child listing, before failure_words below takes the
      // failure text.
      if (const std::string unread = processor_->take_unread(); !unread.empty()) {
        record_failure(std::string(kind.method), std::string(kind.parent_failure) + " " + parent_name + ": " + unread);
        // Only a cut caused by the bound stops the loop; a later page failing cuts this parent
        // alone.
        cut_at_bound = walk.reached();
      }
      if (children) {
        for (const auto& child : *children) {
          const std::string name = extractors::text_at(child, {"name"});
          if (name.empty()) continue;
          // Children are keyed parent/child, e.g. "acct1/logs" for container logs in account
          // acct1, so same-named children of two parents stay apart.
          into[parent_name + "/" + name] = build(child, kind.fields, {subscription_id_, group, parent_name});
        }
      }
      // The walk's bound is recorded once; the parents left were not listed.
      if (cut_at_bound) break;
      // A child listing that gave nothing is recorded with the service's words and the next parent
      // is tried.
      if (!children) {
        record_failure(std::string(kind.method), std::string(kind.parent_failure) + " " + parent_name +
                                                     ": the listing failed" + failure_words(*processor_));
      }
    }
  });
}

// Kubernetes objects of a cluster, with the fields each kind keeps.
namespace {

// These read members of the object's metadata member, so their paths start below it.
const Field kObjectName = text("name", {"name"});
const Field kObjectNamespace = text("namespace", {"namespace"});
const Field kObjectUid = text("uid", {"uid"});
const Field kCreated = value("creation_timestamp", {"creationTimestamp"});
const Field kLabels = object("labels", {"labels"});

// The two metadata sections differ only by labels; kinds that keep labels use labelled_metadata.
Section plain_metadata() { return {"metadata", {kObjectName, kObjectNamespace, kObjectUid, kCreated}}; }
Section labelled_metadata() { return {"metadata", {kObjectName, kObjectNamespace, kObjectUid, kCreated, kLabels}}; }

}  // namespace

// Workspaces are kept as the processor gives them, keyed by customer_id.
CollectedModels AzureConnectorMetadataExtractor::extract_workspaces() {
  return extract_listing({"extract_workspaces", core::protos::AZURE_WORKSPACE, "Error fetching workspaces: ",
                          [](AzureApiProcessor& azure) { return azure.fetch_workspaces(); }, "customer_id", {}});
}

// Resources are kept as the processor gives them, each with available_metrics, keyed by name.
CollectedModels AzureConnectorMetadataExtractor::extract_resources() {
  return extract_listing({"extract_resources", core::protos::AZURE_RESOURCE, "Error fetching azure resources: ",
                          [](AzureApiProcessor& azure) { return azure.fetch_resources(); }, "name", {}});
}

// Resource groups are built from fields, so the model holds only name, location, tags,
// provisioning state and subscription.
CollectedModels AzureConnectorMetadataExtractor::extract_resource_groups() {
  return extract_listing({"extract_resource_groups", core::protos::AZURE_RESOURCE_GROUP,
                          "Error extracting resource groups: ",
                          [](AzureApiProcessor& azure) { return azure.list_resource_groups(); }, "name",
                          {kName, kLocation, kTags, kProvisioning, kSubscription}});
}

// The paths here are top-level snake_case members, read as the processor's cluster listing gives
// them; azure_context adds subscription and group as one object.
CollectedModels AzureConnectorMetadataExtractor::extract_aks_clusters() {
  return extract_listing({"extract_aks_clusters", core::protos::AZURE_AKS_CLUSTER, "Error extracting AKS clusters: ",
                          [](AzureApiProcessor& azure) { return azure.aks_list_clusters(); }, "name",
                          {kName, kResourceGroup, kLocation, text("kubernetes_version", {"kubernetes_version"}),
                           text("provisioning_state", {"provisioning_state"}), text("fqdn", {"fqdn"}),
                           list("agent_pool_profiles", {"agent_pool_profiles"}),
                           object("network_profile", {"network_profile"}), kTags, kSubscription,
                           computed("azure_context", From::azure_context)}});
}

// Namespaces keep neither a namespace field nor labels, and keep their status whole.
CollectedModels AzureConnectorMetadataExtractor::extract_aks_namespaces() {
  return extract_aks({"extract_aks_namespaces", core::protos::AZURE_AKS_NAMESPACE, "namespaces", "namespaces",
                      {"api", "v1"}, "namespaces",
                      {{"metadata", {kObjectName, kObjectUid, kCreated}}, {"status", {}}}});
}

// Deployments read both desired replicas from spec and the counts reported in status, so the two
// can be compared.
CollectedModels AzureConnectorMetadataExtractor::extract_aks_deployments() {
  return extract_aks({"extract_aks_deployments", core::protos::AZURE_AKS_DEPLOYMENT, "deployments", "deployments",
                      {"apis", "apps", "v1"}, "deployments",
                      {labelled_metadata(),
                       {"spec", {value("replicas", {"replicas"})}},
                       {"status",
                        {value("available_replicas", {"availableReplicas"}),
                         value("ready_replicas", {"readyReplicas"}), value("replicas", {"replicas"})}}}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_aks_services() {
  return extract_aks({"extract_aks_services", core::protos::AZURE_AKS_SERVICE, "services", "services",
                      {"api", "v1"}, "services",
                      {labelled_metadata(),
                       {"spec",
                        {text("type", {"type"}), text("cluster_ip", {"clusterIP"}), list("ports", {"ports"}),
                         object("selector", {"selector"})}}}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_aks_ingresses() {
  return extract_aks({"extract_aks_ingresses", core::protos::AZURE_AKS_INGRESS, "ingresses", "ingresses",
                      {"apis", "networking.k8s.io", "v1"}, "ingresses",
                      {labelled_metadata(),
                       {"spec",
                        {text("ingress_class_name", {"ingressClassName"}), list("rules", {"rules"}),
                         list("tls", {"tls"})}}}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_aks_hpas() {
  // Reads the autoscaling/v1 collection, whose spec and status carry the single CPU percentage
  // fields read here.
  return extract_aks({"extract_aks_hpas", core::protos::AZURE_AKS_HPA, "HPAs", "HPAs",
                      {"apis", "autoscaling", "v1"}, "horizontalpodautoscalers",
                      {plain_metadata(),
                       {"spec",
                        {value("min_replicas", {"minReplicas"}), value("max_replicas", {"maxReplicas"}),
                         value("target_cpu_utilization_percentage", {"targetCPUUtilizationPercentage"}),
                         object("scale_target_ref", {"scaleTargetRef"})}},
                       {"status",
                        {value("current_replicas", {"currentReplicas"}),
                         value("desired_replicas", {"desiredReplicas"}),
                         value("current_cpu_utilization_percentage", {"currentCPUUtilizationPercentage"})}}}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_aks_statefulsets() {
  return extract_aks({"extract_aks_statefulsets", core::protos::AZURE_AKS_STATEFULSET, "StatefulSets", "StatefulSets",
                      {"apis", "apps", "v1"}, "statefulsets",
                      {labelled_metadata(),
                       {"spec", {value("replicas", {"replicas"}), text("service_name", {"serviceName"})}},
                       {"status",
                        {value("replicas", {"replicas"}), value("ready_replicas", {"readyReplicas"}),
                         value("current_replicas", {"currentReplicas"})}}}});
}

// ReplicaSets add ownerReferences to the labelled metadata, naming the objects that own each one.
CollectedModels AzureConnectorMetadataExtractor::extract_aks_replicasets() {
  return extract_aks({"extract_aks_replicasets", core::protos::AZURE_AKS_REPLICASET, "ReplicaSets", "ReplicaSets",
                      {"apis", "apps", "v1"}, "replicasets",
                      {{"metadata",
                        {kObjectName, kObjectNamespace, kObjectUid, kCreated, kLabels,
                         list("owner_references", {"ownerReferences"})}},
                       {"spec", {value("replicas", {"replicas"})}},
                       {"status",
                        {value("replicas", {"replicas"}), value("ready_replicas", {"readyReplicas"}),
                         value("available_replicas", {"availableReplicas"})}}}});
}

// NetworkPolicies keep plain metadata, without labels.
CollectedModels AzureConnectorMetadataExtractor::extract_aks_network_policies() {
  return extract_aks({"extract_aks_network_policies", core::protos::AZURE_AKS_NETWORK_POLICY, "NetworkPolicies",
                      "NetworkPolicies",
                      {"apis", "networking.k8s.io", "v1"}, "networkpolicies",
                      {plain_metadata(),
                       {"spec",
                        {object("pod_selector", {"podSelector"}), list("ingress", {"ingress"}),
                         list("egress", {"egress"}), list("policy_types", {"policyTypes"})}}}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_virtual_machines() {
  return extract_listing({"extract_virtual_machines", core::protos::AZURE_VIRTUAL_MACHINE,
                          "Error extracting virtual machines: ",
                          [](AzureApiProcessor& azure) { return azure.compute_list_vms(); }, "name",
                          {kName, kResourceGroup, kLocation, text("vm_size", {"properties", "hardwareProfile", "vmSize"}),
                           text("os_type", {"properties", "storageProfile", "osDisk", "osType"}), kProvisioning,
                           list("network_interfaces", {"properties", "networkProfile", "networkInterfaces"}), kTags,
                           kSubscription}});
}

// capacity uses Empty::none, so it keeps whatever member_at found rather than falling back to
// text.
CollectedModels AzureConnectorMetadataExtractor::extract_vmss() {
  return extract_listing({"extract_vmss", core::protos::AZURE_VMSS, "Error extracting VM scale sets: ",
                          [](AzureApiProcessor& azure) { return azure.compute_list_vmss(); }, "name",
                          {kName, kResourceGroup, kLocation, text("sku_name", {"sku", "name"}),
                           text("sku_tier", {"sku", "tier"}), value("capacity", {"sku", "capacity"}), kProvisioning,
                           kTags, kSubscription}});
}

// primary_endpoints keeps only the blob, file, queue and table members, each null when the account
// has none.
CollectedModels AzureConnectorMetadataExtractor::extract_storage_accounts() {
  return extract_listing(
      {"extract_storage_accounts", core::protos::AZURE_STORAGE_ACCOUNT, "Error extracting storage accounts: ",
       [](AzureApiProcessor& azure) { return azure.storage_list_accounts(); }, "name",
       {kName, kResourceGroup, kLocation, text("kind", {"kind"}), text("sku_name", {"sku", "name"}),
        text("sku_tier", {"sku", "tier"}), text("access_tier", {"properties", "accessTier"}), kProvisioning,
        Field{"primary_endpoints", {"properties", "primaryEndpoints"}, Empty::object, From::path, {"blob", "file", "queue", "table"}}, kTags, kSubscription}});
}

// Blob containers are children of storage accounts: the accounts are listed, then each account's
// containers, under one bound.
CollectedModels AzureConnectorMetadataExtractor::extract_blob_containers() {
  return extract_nested(
      {"extract_blob_containers", core::protos::AZURE_BLOB_CONTAINER, "Error extracting blob containers: ",
       [](AzureApiProcessor& azure) { return azure.storage_list_accounts(); }, "storage accounts",
       "Error extracting blob containers for account",
       [](AzureApiProcessor& azure, const std::string& group, const std::string& account) {
         return azure.storage_list_blob_containers(group, account);
       },
       {kName, computed("storage_account", From::parent), kResourceGroup,
        text("public_access", {"properties", "publicAccess"}), text("lease_status", {"properties", "leaseStatus"}),
        text("lease_state", {"properties", "leaseState"}), value("last_modified", {"properties", "lastModifiedTime"}),
        text("etag", {"etag"}), value("has_immutability_policy", {"properties", "hasImmutabilityPolicy"}),
        value("has_legal_hold", {"properties", "hasLegalHold"}), kSubscription}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_sql_servers() {
  return extract_listing(
      {"extract_sql_servers", core::protos::AZURE_SQL_SERVER, "Error extracting SQL servers: ",
       [](AzureApiProcessor& azure) { return azure.sql_list_servers(); }, "name",
       {kName, kResourceGroup, kLocation,
        text("fully_qualified_domain_name", {"properties", "fullyQualifiedDomainName"}),
        text("administrator_login", {"properties", "administratorLogin"}), text("state", {"properties", "state"}),
        text("version", {"properties", "version"}), kTags, kSubscription}});
}

// Each SQL server's databases are listed with the server's group and name and keyed
// server/database.
CollectedModels AzureConnectorMetadataExtractor::extract_sql_databases() {
  return extract_nested(
      {"extract_sql_databases", core::protos::AZURE_SQL_DATABASE, "Error extracting SQL databases: ",
       [](AzureApiProcessor& azure) { return azure.sql_list_servers(); }, "SQL servers",
       "Error extracting databases from SQL server",
       [](AzureApiProcessor& azure, const std::string& group, const std::string& server) {
         return azure.sql_list_databases(group, server);
       },
       {kName, computed("server_name", From::parent), kResourceGroup, kLocation, text("sku_name", {"sku", "name"}),
        text("sku_tier", {"sku", "tier"}), text("status", {"properties", "status"}),
        value("max_size_bytes", {"properties", "maxSizeBytes"}), text("collation", {"properties", "collation"}),
        kTags, kSubscription}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_cosmos_accounts() {
  return extract_listing(
      {"extract_cosmos_accounts", core::protos::AZURE_COSMOS_ACCOUNT, "Error extracting Cosmos DB accounts: ",
       [](AzureApiProcessor& azure) { return azure.cosmos_list_accounts(); }, "name",
       {kName, kResourceGroup, kLocation, text("kind", {"kind"}),
        text("document_endpoint", {"properties", "documentEndpoint"}), kProvisioning,
        object("consistency_policy", {"properties", "consistencyPolicy"}),
        list("capabilities", {"properties", "capabilities"}), kTags, kSubscription}});
}

// severity and enabled use Empty::none, so they keep their JSON type instead of becoming text.
CollectedModels AzureConnectorMetadataExtractor::extract_metric_alerts() {
  return extract_listing(
      {"extract_metric_alerts", core::protos::AZURE_METRIC_ALERT, "Error extracting metric alerts: ",
       [](AzureApiProcessor& azure) { return azure.monitor_list_metric_alerts(); }, "name",
       {kName, kResourceGroup, kLocation, text("description", {"properties", "description"}),
        value("severity", {"properties", "severity"}), value("enabled", {"properties", "enabled"}),
        list("scopes", {"properties", "scopes"}), object("criteria", {"properties", "criteria"}),
        list("actions", {"properties", "actions"}), kTags, kSubscription}});
}

CollectedModels AzureConnectorMetadataExtractor::extract_action_groups() {
  return extract_listing(
      {"extract_action_groups", core::protos::AZURE_ACTION_GROUP, "Error extracting action groups: ",
       [](AzureApiProcessor& azure) { return azure.monitor_list_action_groups(); }, "name",
       {kName, kResourceGroup, kLocation, text("group_short_name", {"properties", "groupShortName"}),
        value("enabled", {"properties", "enabled"}), list("email_receivers", {"properties", "emailReceivers"}),
        list("sms_receivers", {"properties", "smsReceivers"}),
        list("webhook_receivers", {"properties", "webhookReceivers"}), kTags, kSubscription}});
}

// storage_size_gb reads properties.storage.storageSizeGB as found, keeping its JSON type.
CollectedModels AzureConnectorMetadataExtractor::extract_postgres_flexible_servers() {
  return extract_listing(
      {"extract_postgres_flexible_servers", core::protos::AZURE_POSTGRES_SERVER,
       "Error extracting PostgreSQL Flexible Servers: ",
       [](AzureApiProcessor& azure) { return azure.postgres_flexible_list_servers(); }, "name",
       {kName, kResourceGroup, kLocation,
        text("fully_qualified_domain_name", {"properties", "fullyQualifiedDomainName"}),
        text("administrator_login", {"properties", "administratorLogin"}), text("state", {"properties", "state"}),
        text("version", {"properties", "version"}), text("sku_name", {"sku", "name"}),
        text("sku_tier", {"sku", "tier"}), value("storage_size_gb", {"properties", "storage", "storageSizeGB"}), kTags,
        kSubscription}});
}

// Each flexible server's databases are keyed server/database, with the server's name in
// server_name.
CollectedModels AzureConnectorMetadataExtractor::extract_postgres_flexible_databases() {
  return extract_nested(
      {"extract_postgres_flexible_databases", core::protos::AZURE_POSTGRES_DATABASE,
       "Error extracting PostgreSQL databases: ",
       [](AzureApiProcessor& azure) { return azure.postgres_flexible_list_servers(); }, "PostgreSQL servers",
       "Error extracting databases from PostgreSQL server",
       [](AzureApiProcessor& azure, const std::string& group, const std::string& server) {
         return azure.postgres_flexible_list_databases(group, server);
       },
       {kName, computed("server_name", From::parent), kResourceGroup, text("charset", {"properties", "charset"}),
        text("collation", {"properties", "collation"}), kSubscription}});
}

// The Redis SKU is read under properties, unlike the top-level sku read by the other kinds.
CollectedModels AzureConnectorMetadataExtractor::extract_redis_caches() {
  return extract_listing(
      {"extract_redis_caches", core::protos::AZURE_REDIS_CACHE, "Error extracting Redis Caches: ",
       [](AzureApiProcessor& azure) { return azure.redis_list_caches(); }, "name",
       {kName, kResourceGroup, kLocation, text("host_name", {"properties", "hostName"}),
        value("port", {"properties", "port"}), value("ssl_port", {"properties", "sslPort"}),
        text("sku_name", {"properties", "sku", "name"}), text("sku_family", {"properties", "sku", "family"}),
        value("sku_capacity", {"properties", "sku", "capacity"}), text("redis_version", {"properties", "redisVersion"}),
        kProvisioning, value("enable_non_ssl_port", {"properties", "enableNonSslPort"}), kTags, kSubscription}});
}

}  // namespace morvane::toolkit
