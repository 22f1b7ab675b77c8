/*
 * Collects GKE objects and wider Google Cloud inventory for one project into keyed model maps.
 * Cluster-level methods read the cluster listing from the GkeApiProcessor. Per-kind methods walk
 * every namespace of every cluster through walk_clusters, or one namespace through walk_namespace;
 * each takes its REST path and log words from an ObjectKind row. Macro-generated inventory methods
 * hand a GcpApiProcessor listing to gcp_inventory. Each path bounds its walk with a WalkBound of
 * walk_bound_, records failures with record_failure, and stores a non-empty result with
 * create_or_update_model_metadata before returning it.
 */
#include "families/gcp/gke_metadata_extractor.h"

#include <exception>
#include <functional>
#include <utility>

#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

using extractors::ExtractionCut;
using extractors::list_of;
using extractors::member_at;
using extractors::text_at;

// One row per Kubernetes kind. method names the log call and the failure records, model_type is
// the model stored, and group plus collection form the REST path.
struct GkeSourceMetadataExtractor::ObjectKind {
  const char* method;
  //! The kind in the log texts ("deployments", "HPAs").
  const char* words;
  SourceModelType model_type;
  //! The API group's path ({"apis", "apps", "v1"}) and the collection.
  std::vector<std::string> group;
  const char* collection;
};

namespace {

using Kind = GkeSourceMetadataExtractor::ObjectKind;

// Path prefixes of the API groups; walk_objects appends the namespace and the collection to its
// own copy.
const std::vector<std::string> kCore = {"api", "v1"};
const std::vector<std::string> kApps = {"apis", "apps", "v1"};
const std::vector<std::string> kNetworking = {"apis", "networking.k8s.io", "v1"};
const std::vector<std::string> kAutoscaling = {"apis", "autoscaling", "v1"};

// The rows below drive every per-kind method. Adding a kind takes a row here plus its two methods,
// one for all clusters and one for a namespace.
const Kind kServices{"extract_services", "services", core::protos::GKE_SERVICE, kCore, "services"};
const Kind kDeployments{"extract_deployments", "deployments", core::protos::GKE_DEPLOYMENT, kApps, "deployments"};
const Kind kIngresses{"extract_ingresses", "ingresses", core::protos::GKE_INGRESS, kNetworking, "ingresses"};
const Kind kNetworkPolicies{"extract_network_policies", "network policies", core::protos::GKE_NETWORK_POLICY,
                            kNetworking, "networkpolicies"};
const Kind kAutoscalers{"extract_pod_autoscalers", "HPAs", core::protos::GKE_HPA, kAutoscaling,
                        "horizontalpodautoscalers"};
const Kind kReplicasets{"extract_replicasets", "replicasets", core::protos::GKE_REPLICASET, kApps, "replicasets"};
const Kind kStatefulsets{"extract_statefulsets", "statefulsets", core::protos::GKE_STATEFULSET, kApps,
                         "statefulsets"};

// A cluster without a zone falls back to kDefaultZone, so keys and gke_context never carry an
// empty zone.
std::string zone_of(const Json& cluster) {
  const std::string zone = text_at(cluster, {"zone"});
  return zone.empty() ? GkeSourceMetadataExtractor::kDefaultZone : zone;
}

//! `object` as a plain object with gke_context added.
OrderedJson with_gke_context(const Json& object, const std::string& zone, const std::string& cluster) {
  // A non-object item becomes an empty object so gke_context can still be set. An existing
  // gke_context member in the object is replaced.
  OrderedJson entry = object.is_object() ? OrderedJson(object) : OrderedJson::object();
  entry["gke_context"] = {{"zone", zone}, {"cluster", cluster}};
  return entry;
}

//! Walks the objects of one namespace into "<prefix>/<name>", each admitted
//! to `walk` as its page arrives; past its bound the walk is cut (what other
//! namespaces and clusters hold is not known, so neither is what was left),
//! and a later page that fails leaves what came before it.
void add_objects(GkeApiProcessor& gke, const Kind& kind, const std::string& zone, const std::string& cluster,
                 const std::string& namespace_name, extractors::WalkBound& walk, CollectedModels& into) {
  // Keys are "<zone>/<cluster>/<namespace>/<name>", for example "us-east1-b/prod/default/web".
  // Objects without metadata.name are dropped, and a repeated key keeps the later object.
  gke.walk_objects(zone, cluster, kind.group, kind.collection, namespace_name, walk, [&](Json&& object) {
    const std::string name = text_at(object, {"metadata", "name"});
    if (name.empty()) return;
    into[zone + "/" + cluster + "/" + namespace_name + "/" + name] = with_gke_context(object, zone, cluster);
  });
}

}  // namespace

GkeSourceMetadataExtractor::GkeSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                       std::string project_id, const std::string& service_account_json)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::GKE),
      project_id_(std::move(project_id)),
      gke_(project_id_, service_account_json),
      gcp_(project_id_, service_account_json) {}

// Groups clusters by zone instead of making one asset per cluster. Clusters a and b in zone z give
// {"z": {"zone": "z", "clusters": ["a", "b"]}}. A failure is recorded and rethrown, and nothing is
// stored then.
CollectedModels GkeSourceMetadataExtractor::extract_clusters() {
  return log_function_call("extract_clusters", Json::array(), Json::object(), [&] {
    CollectedModels zones = CollectedModels::object();
    try {
      for (const auto& cluster : list_of(gke_.list_clusters())) {
        const std::string zone = zone_of(cluster);
        // The first cluster of a zone creates its entry; later clusters only append their names to
        // it.
        if (!zones.contains(zone)) zones[zone] = {{"zone", zone}, {"clusters", OrderedJson::array()}};
        zones[zone]["clusters"].push_back(text_at(cluster, {"name"}));
      }
    } catch (const std::exception& error) {
      record_failure("extract_clusters", std::string("Exception in GKE extract_clusters method: ") + error.what());
      throw;
    }
    if (!zones.empty()) create_or_update_model_metadata(core::protos::GKE_CLUSTER, zones);
    return zones;
  });
}

CollectedModels GkeSourceMetadataExtractor::extract_namespaces() {
  return log_function_call("extract_namespaces", Json::array(), Json::object(), [&] {
    CollectedModels namespaces = CollectedModels::object();
    // One bound covers the namespaces of all clusters together, not each cluster separately.
    extractors::WalkBound walk("namespaces", walk_bound_);
    try {
      for (const auto& cluster : list_of(gke_.list_clusters())) {
        const std::string zone = zone_of(cluster);
        const std::string name = text_at(cluster, {"name"});
        try {
          // No ClusterWalk is open here, so each cluster's address and CA are read once, for its
          // single namespace listing.
          gke_.walk_objects(zone, name, kCore, "namespaces", "", walk, [&](Json&& object) {
            const std::string namespace_name = text_at(object, {"metadata", "name"});
            if (namespace_name.empty()) return;
            namespaces[zone + "/" + name + "/" + namespace_name] = with_gke_context(object, zone, name);
          });
        } catch (const ExtractionCut&) {
          throw;
        } catch (const std::exception& error) {
          // A cluster that fails is recorded and skipped so the remaining clusters are still
          // listed, while a cut is rethrown above to end the whole walk.
          record_failure("extract_namespaces", "Error extracting namespaces for cluster " + name + " in zone " + zone +
                                                   ": " + error.what());
        }
      }
    } catch (const ExtractionCut& cut) {
      // The bound is no failure of the vendor's: the cut is told and what
      // was listed kept.
      record_failure("extract_namespaces", cut.what());
    } catch (const std::exception& error) {
      // Only a failure of the cluster listing itself, or of the loop around it, reaches this
      // handler. What was gathered is stored before the rethrow.
      record_failure("extract_namespaces", std::string("Exception in GKE extract_namespaces method: ") + error.what());
      if (!namespaces.empty()) create_or_update_model_metadata(core::protos::GKE_NAMESPACE, namespaces);
      throw;
    }
    // This point is reached after a complete walk or after a cut, and both store what was listed.
    log_info("Extracted " + std::to_string(namespaces.size()) + " namespaces from GKE clusters");
    if (!namespaces.empty()) create_or_update_model_metadata(core::protos::GKE_NAMESPACE, namespaces);
    return namespaces;
  });
}

// Walks one kind over every namespace of every cluster with three failure scopes. A namespace's
// failure skips that namespace, and a cluster's failure (its namespace listing, say) skips that
// cluster. A failure of the cluster listing is recorded, stored and rethrown. An ExtractionCut
// passes through the inner scopes, ends the walk and keeps what was gathered.
CollectedModels GkeSourceMetadataExtractor::walk_clusters(const ObjectKind& kind) {
  return log_function_call(kind.method, Json::array(), Json::object(), [&] {
    CollectedModels objects = CollectedModels::object();
    // The ClusterWalk lasts for the whole call, so each cluster's address and CA are read once
    // even though they are used for the namespace listing and for every namespace. Its destructor
    // clears the cache on every exit.
    const GkeApiProcessor::ClusterWalk clusters(gke_);
    // One bound is shared by every namespace's walk in this call.
    extractors::WalkBound walk(kind.words, walk_bound_);
    try {
      for (const auto& cluster : list_of(gke_.list_clusters())) {
        const std::string zone = zone_of(cluster);
        const std::string name = text_at(cluster, {"name"});
        try {
          // list_namespaces gathers a complete listing under its own bound inside list_objects,
          // not under walk.
          for (const auto& listed : list_of(member_at(gke_.list_namespaces(zone, name), {"items"}))) {
            const std::string namespace_name = text_at(listed, {"metadata", "name"});
            if (namespace_name.empty()) continue;
            try {
              add_objects(gke_, kind, zone, name, namespace_name, walk, objects);
            } catch (const ExtractionCut&) {
              throw;
            } catch (const std::exception& error) {
              record_failure(kind.method, std::string("Error extracting ") + kind.words + " for namespace " +
                                              namespace_name + " in cluster " + name + ": " + error.what());
            }
          }
        } catch (const ExtractionCut&) {
          throw;
        } catch (const std::exception& error) {
          record_failure(kind.method, std::string("Error extracting ") + kind.words + " for cluster " + name +
                                          " in zone " + zone + ": " + error.what());
        }
      }
    } catch (const ExtractionCut& cut) {
      record_failure(kind.method, cut.what());
    } catch (const std::exception& error) {
      record_failure(kind.method, std::string("Exception in GKE ") + kind.method + " method: " + error.what());
      if (!objects.empty()) create_or_update_model_metadata(kind.model_type, objects);
      throw;
    }
    log_info("Extracted " + std::to_string(objects.size()) + " " + kind.words + " from GKE clusters");
    if (!objects.empty()) create_or_update_model_metadata(kind.model_type, objects);
    return objects;
  });
}

// Lists one kind in one namespace. Any std::exception is recorded here rather than thrown, and
// whatever was gathered is still stored and returned.
CollectedModels GkeSourceMetadataExtractor::walk_namespace(const ObjectKind& kind, const std::string& zone,
                                                           const std::string& cluster,
                                                           const std::string& namespace_name) {
  // Logs and failure records use "<method>_for_namespace", for example
  // "extract_services_for_namespace".
  const std::string method = std::string(kind.method) + "_for_namespace";
  return log_function_call(method, Json::array({zone, cluster, namespace_name}), Json::object(), [&] {
    CollectedModels objects = CollectedModels::object();
    extractors::WalkBound walk(kind.words, walk_bound_);
    try {
      add_objects(gke_, kind, zone, cluster, namespace_name, walk, objects);
      // The count is logged only on success; after a failure the partial objects are still stored
      // below but not logged.
      log_info("Extracted " + std::to_string(objects.size()) + " " + kind.words + " from namespace " + namespace_name +
               " in cluster " + cluster);
    } catch (const std::exception& error) {
      record_failure(method, std::string("Error extracting ") + kind.words + " for namespace " + namespace_name +
                                 " in cluster " + cluster + ": " + error.what());
    }
    if (!objects.empty()) create_or_update_model_metadata(kind.model_type, objects);
    return objects;
  });
}

// Each whole-project kind is walk_clusters over its table row.
CollectedModels GkeSourceMetadataExtractor::extract_services() { return walk_clusters(kServices); }
CollectedModels GkeSourceMetadataExtractor::extract_deployments() { return walk_clusters(kDeployments); }
CollectedModels GkeSourceMetadataExtractor::extract_ingresses() { return walk_clusters(kIngresses); }
CollectedModels GkeSourceMetadataExtractor::extract_network_policies() { return walk_clusters(kNetworkPolicies); }
CollectedModels GkeSourceMetadataExtractor::extract_pod_autoscalers() { return walk_clusters(kAutoscalers); }
CollectedModels GkeSourceMetadataExtractor::extract_replicasets() { return walk_clusters(kReplicasets); }
CollectedModels GkeSourceMetadataExtractor::extract_statefulsets() { return walk_clusters(kStatefulsets); }

// Defines each per-namespace method as walk_namespace over its table row. The macro is undefined
// right after its last use.
#define MORVANE_GKE_FOR_NAMESPACE(method, kind)                                                               \
  CollectedModels GkeSourceMetadataExtractor::method(const std::string& zone, const std::string& cluster,     \
                                                     const std::string& namespace_name) {                     \
    return walk_namespace(kind, zone, cluster, namespace_name);                                               \
  }
MORVANE_GKE_FOR_NAMESPACE(extract_services_for_namespace, kServices)
MORVANE_GKE_FOR_NAMESPACE(extract_deployments_for_namespace, kDeployments)
MORVANE_GKE_FOR_NAMESPACE(extract_ingresses_for_namespace, kIngresses)
MORVANE_GKE_FOR_NAMESPACE(extract_network_policies_for_namespace, kNetworkPolicies)
MORVANE_GKE_FOR_NAMESPACE(extract_pod_autoscalers_for_namespace, kAutoscalers)
MORVANE_GKE_FOR_NAMESPACE(extract_replicasets_for_namespace, kReplicasets)
MORVANE_GKE_FOR_NAMESPACE(extract_statefulsets_for_namespace, kStatefulsets)
#undef MORVANE_GKE_FOR_NAMESPACE

// ------------------------------------------------------------ inventory

namespace {

//! One inventory listing, one walk under one bound (nested listings, the
//! databases of each instance say, share it): its items keyed by `uid_of`
//! (items it gives no uid are skipped), each with gcp_context added. A cut
//! or a failed page is recorded and what was listed before it kept.
CollectedModels gcp_inventory(SourceMetadataExtractor& extractor, GcpApiProcessor& gcp, size_t bound,
                              const std::string& project_id, const char* method, SourceModelType model_type,
                              const std::string& noun, const std::function<Json()>& list,
                              const std::function<std::string(const Json&)>& uid_of, bool with_instance = false) {
  // Every item gets gcp_context {project_id}, and also the instance when with_instance is set. The
  // GcpApiProcessor::Walk pairs gcp with this call's bound for as long as the call lasts.
  return log_function_call(method, Json::array(), Json::object(), [&] {
    CollectedModels items = CollectedModels::object();
    extractors::WalkBound walk(noun, bound);
    const GcpApiProcessor::Walk listing(gcp, walk);
    try {
      // list() runs to completion before the loop starts, so if it throws, items stays empty and
      // only the failure is recorded.
      for (const auto& item : list_of(list())) {
        const std::string uid = uid_of(item);
        // An item with an empty uid is skipped, as happens when scoped() finds no name.
        if (uid.empty()) continue;
        OrderedJson entry = item.is_object() ? OrderedJson(item) : OrderedJson::object();
        // An item listed whose details failed is kept, and the failure told.
        if (const auto failed = entry.find(GcpApiProcessor::kDetailsFailure); failed != entry.end()) {
          // Only a string marker is recorded, but the marker is erased in every case so it never
          // reaches the stored model.
          if (failed->is_string()) {
            extractor.record_failure(method, "Error extracting " + noun + ": " + failed->get<std::string>());
          }
          entry.erase(failed);
        }
        // gcp_context replaces any member of the same name that the item already had.
        entry["gcp_context"] = {{"project_id", project_id}};
        // The value comes from the item's "instance" field, which the Cloud SQL database listing
        // adds to each database.
        if (with_instance) entry["gcp_context"]["instance"] = text_at(item, {"instance"});
        items[uid] = std::move(entry);
      }
      // stop() is reached only when the listing and the loop both finish without throwing.
      listing.stop();
    } catch (const std::exception& error) {
      extractor.record_failure(method, "Error extracting " + noun + ": " + error.what());
    }
    log_info("Extracted " + std::to_string(items.size()) + " " + noun);
    if (!items.empty()) extractor.create_or_update_model_metadata(model_type, items);
    return items;
  });
}

std::function<std::string(const Json&)> by(const char* field) {
  // The uid is that one field as text: by("name") on {"name": "b1"} gives "b1".
  return [field](const Json& item) { return text_at(item, {field}); };
}

//! "<scope>/<name>", the scope read from `scope_field`.
std::function<std::string(const Json&)> scoped(const char* scope_field, const char* name_field = "name") {
  // {"zone": "us-east1-b", "name": "vm1"} gives "us-east1-b/vm1". An empty name gives an empty
  // uid, so the item is skipped, but an empty scope still gives "/vm1".
  return [scope_field, name_field](const Json& item) {
    const std::string name = text_at(item, {name_field});
    return name.empty() ? std::string() : text_at(item, {scope_field}) + "/" + name;
  };
}

}  // namespace

// #method both names the generated method and becomes its log and failure name. The call is
// wrapped in a lambda so it runs inside gcp_inventory, after the bound is set up. ##__VA_ARGS__
// forwards with_instance only when it is given.
#define MORVANE_GCP_INVENTORY(method, type, noun, call, uid, ...)                                       \
  CollectedModels GkeSourceMetadataExtractor::method() {                                                \
    return gcp_inventory(*this, gcp_, walk_bound_, project_id_, #method, core::protos::type, noun,           \
                         [&] { return call; }, uid,                                                      \
                         ##__VA_ARGS__);                                                                 \
  }
MORVANE_GCP_INVENTORY(extract_compute_instances, GCP_COMPUTE_INSTANCE, "Compute Engine instances",
                      gcp_.compute_list_instances(), scoped("zone"))
MORVANE_GCP_INVENTORY(extract_instance_groups, GCP_INSTANCE_GROUP, "Instance Groups",
                      gcp_.compute_list_instance_groups(), scoped("zone"))
MORVANE_GCP_INVENTORY(extract_storage_buckets, GCP_STORAGE_BUCKET, "Cloud Storage buckets", gcp_.storage_list_buckets(),
                      by("name"))
MORVANE_GCP_INVENTORY(extract_cloud_sql_instances, GCP_CLOUD_SQL_INSTANCE, "Cloud SQL instances",
                      gcp_.sql_list_instances(), by("name"))
MORVANE_GCP_INVENTORY(extract_cloud_sql_databases, GCP_CLOUD_SQL_DATABASE, "Cloud SQL databases",
                      [&] {
                        // This immediately invoked lambda runs only when the wrapping lambda is
                        // called inside gcp_inventory, so the instance listing and every database
                        // listing share one bound.
                        Json databases = Json::array();
                        for (const auto& instance : list_of(gcp_.sql_list_instances())) {
                          const std::string name = text_at(instance, {"name"});
                          if (name.empty()) continue;
                          // Each database is copied so its instance name can be added.
                          // scoped("instance") then keys it "<instance>/<name>", and with_instance
                          // copies the name into gcp_context.
                          for (auto database : list_of(gcp_.sql_list_databases(name))) {
                            if (database.is_object()) database["instance"] = name;
                            databases.push_back(std::move(database));
                          }
                        }
                        return databases;
                      }(),
                      scoped("instance"), true)
MORVANE_GCP_INVENTORY(extract_memorystore_redis, GCP_MEMORYSTORE_REDIS, "Memorystore Redis instances",
                      gcp_.redis_list_instances(), scoped("location"))
MORVANE_GCP_INVENTORY(extract_alert_policies, GCP_ALERT_POLICY, "alert policies",
                      gcp_.monitoring_list_alert_policies("", true), by("name"))
MORVANE_GCP_INVENTORY(extract_notification_channels, GCP_NOTIFICATION_CHANNEL, "notification channels",
                      gcp_.monitoring_list_notification_channels(), by("name"))
MORVANE_GCP_INVENTORY(extract_cloud_functions, GCP_CLOUD_FUNCTION, "Cloud Functions", gcp_.functions_list(),
                      scoped("location"))
MORVANE_GCP_INVENTORY(extract_cloud_run_services, GCP_CLOUD_RUN_SERVICE, "Cloud Run services",
                      gcp_.cloudrun_list_services(), scoped("location"))
MORVANE_GCP_INVENTORY(extract_pubsub_topics, GCP_PUBSUB_TOPIC, "Pub/Sub topics", gcp_.pubsub_list_topics(), by("name"))
MORVANE_GCP_INVENTORY(extract_pubsub_subscriptions, GCP_PUBSUB_SUBSCRIPTION, "Pub/Sub subscriptions",
                      gcp_.pubsub_list_subscriptions(), by("name"))
MORVANE_GCP_INVENTORY(extract_bigquery_datasets, GCP_BIGQUERY_DATASET, "BigQuery datasets",
                      gcp_.bigquery_list_datasets(), by("dataset_id"))
MORVANE_GCP_INVENTORY(extract_bigquery_tables, GCP_BIGQUERY_TABLE, "BigQuery tables",
                      [&] {
                        // Tables from every dataset are gathered under one bound and keyed
                        // "<dataset_id>/<table_id>". Nothing is added to them, so the dataset id
                        // has to come from the table listing itself.
                        Json tables = Json::array();
                        for (const auto& dataset : list_of(gcp_.bigquery_list_datasets())) {
                          const std::string id = text_at(dataset, {"dataset_id"});
                          if (id.empty()) continue;
                          for (const auto& table : list_of(gcp_.bigquery_list_tables(id))) tables.push_back(table);
                        }
                        return tables;
                      }(),
                      scoped("dataset_id", "table_id"))
MORVANE_GCP_INVENTORY(extract_vpc_networks, GCP_VPC_NETWORK, "VPC networks", gcp_.network_list_networks(), by("name"))
MORVANE_GCP_INVENTORY(extract_subnetworks, GCP_SUBNETWORK, "subnetworks", gcp_.network_list_subnetworks(),
                      scoped("region"))
MORVANE_GCP_INVENTORY(extract_firewall_rules, GCP_FIREWALL_RULE, "firewall rules", gcp_.network_list_firewall_rules(),
                      by("name"))
MORVANE_GCP_INVENTORY(extract_load_balancers, GCP_LOAD_BALANCER, "load balancers",
                      gcp_.network_list_forwarding_rules(), scoped("region"))
MORVANE_GCP_INVENTORY(extract_secrets, GCP_SECRET, "secrets", gcp_.secrets_list(), by("name"))
MORVANE_GCP_INVENTORY(extract_service_accounts, GCP_SERVICE_ACCOUNT, "service accounts",
                      gcp_.iam_list_service_accounts(), by("email"))
MORVANE_GCP_INVENTORY(extract_log_sinks, GCP_LOG_SINK, "log sinks", gcp_.logging_list_sinks(), by("name"))
MORVANE_GCP_INVENTORY(extract_log_metrics, GCP_LOG_METRIC, "log metrics", gcp_.logging_list_metrics(), by("name"))
#undef MORVANE_GCP_INVENTORY

}  // namespace morvane::toolkit
