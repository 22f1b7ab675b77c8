// The Google Cloud project listings against the loopback vendor fake at
// Google's fixed hosts: the address each one asks, the fields it keeps from
// an item, aggregated listings over zones and regions, and the per-item
// detail calls of BigQuery.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "families/gcp/gcp_api_processor.h"
#include "families/gcp/gke_metadata_extractor.h"
#include "tests/support/google_fake.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/walk_table.h"

namespace gcp_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;

class GcpListings : public morvane::testing::GoogleFakeTest {
 protected:
  // Each call builds a new processor for kProject with the fixture's service-account JSON. The
  // tests make one only after start(routes) has set up the fake's answers.
  GcpApiProcessor processor() const { return GcpApiProcessor(kProject, service_account_json()); }
  //! The URLs (path and query) asked of the fake, the token route left out.
  std::vector<std::string> asked() const {
    // Every request the fake recorded is scanned in order. Only the "/token" calls are dropped, so
    // counts and the last-URL check see only the listing calls, however many token fetches came
    // between them.
    std::vector<std::string> urls;
    for (const auto& request : fake_->requests()) {
      if (request["url"] != "/token") urls.push_back(request["url"]);
    }
    return urls;
  }

  // Captures the toolkit's log output. Tests check one line with has() and print all of lines()
  // when an assertion fails, so an empty listing shows the error that emptied it.
  morvane::testing::ToolkitLogLines log_;
};

// Collects only the top-level keys of an object into a sorted set. Comparing these sets first
// reports a renamed, missing or extra field on its own before the full value diff; nested keys are
// left to the whole-value comparison.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.insert(key);
  return keys;
}

// One row of the table-driven listing test: a label, the call to make, the route the fake serves,
// its one-page answer, and the exact item expected back.
struct Listing {
  // The label SCOPED_TRACE prints, so a failure names the listing it came from.
  const char* what;
  // Calls exactly one listing method on a processor and returns its array of items.
  std::function<Json(GcpApiProcessor&)> call;
  //! The route the fake answers (path, and query values it must carry).
  std::string route;
  //! The answer: one page holding one item.
  const char* answer;
  //! The item as the listing gives it, every field.
  const char* expected;
};

// Each row serves a single page with a single item. The row passes when the call returns exactly
// one item with the same keys and values as expected, having asked the fake once at the row's
// path.
TEST_F(GcpListings, EachListingAsksItsServiceAndShapesItsItems) {
  // The expected items show how each answer is reshaped. URLs are cut to their last segment
  // (machineType "…/machineTypes/e2-small" becomes "e2-small", network "…/networks/default"
  // becomes "default"). A field the item lacks becomes null (the second interface's subnetwork and
  // external_ip), [] (firewall destination_ranges, source_tags, denied ports) or false
  // (default_event_based_hold, disabled). Nested settings are flattened (SQL tier and
  // backup_enabled, subscription push_endpoint and expiration_ttl). Redis and Pub/Sub names keep
  // only the last path segment, with the full path under full_name.
  const std::vector<Listing> listings = {
      {"compute instances of a zone", [](GcpApiProcessor& p) { return p.compute_list_instances("europe-west1-b"); },
       "/compute/v1/projects/acme-ops/zones/europe-west1-b/instances",
       R"({"items": [{"name": "web-1", "id": "8812", "machineType": "https://x/zones/europe-west1-b/machineTypes/e2-small",
           "status": "RUNNING", "creationTimestamp": "2026-01-01T00:00:00Z", "labels": {"app": "web"}, "tags": {"items": ["http"]},
           "networkInterfaces": [{"network": "https://x/global/networks/default", "subnetwork": "https://x/regions/europe-west1/subnetworks/default",
             "networkIP": "10.0.0.2", "accessConfigs": [{"natIP": "34.1.2.3"}]}, {"network": "n/other", "networkIP": "10.1.0.2"}],
           "disks": [{"source": "https://x/disks/web-1", "boot": true, "autoDelete": true}]}]})",
       R"({"name": "web-1", "id": "8812", "zone": "europe-west1-b", "machine_type": "e2-small", "status": "RUNNING",
           "creation_timestamp": "2026-01-01T00:00:00Z", "labels": {"app": "web"}, "tags": ["http"],
           "network_interfaces": [{"network": "default", "subnetwork": "default", "internal_ip": "10.0.0.2", "external_ip": "34.1.2.3"},
                                  {"network": "other", "subnetwork": null, "internal_ip": "10.1.0.2", "external_ip": null}],
           "disks": [{"source": "https://x/disks/web-1", "boot": true, "auto_delete": true}]})"},
      {"instance groups of a zone", [](GcpApiProcessor& p) { return p.compute_list_instance_groups("us-east1-c"); },
       "/compute/v1/projects/acme-ops/zones/us-east1-c/instanceGroups",
       R"({"items": [{"name": "pool", "id": "5", "description": "d", "size": 3, "creationTimestamp": "t",
           "network": "https://x/networks/default", "subnetwork": "https://x/subnetworks/s"}]})",
       R"({"name": "pool", "id": "5", "zone": "us-east1-c", "description": "d", "size": 3, "creation_timestamp": "t",
           "network": "https://x/networks/default", "subnetwork": "https://x/subnetworks/s"})"},
      {"storage buckets", [](GcpApiProcessor& p) { return p.storage_list_buckets(); },
       "/storage/v1/b?project=acme-ops",
       R"({"items": [{"name": "logs", "id": "logs", "location": "EU", "locationType": "multi-region", "storageClass": "STANDARD",
           "timeCreated": "t", "versioning": {"enabled": true}, "labels": {}, "cors": [{"origin": ["*"]}],
           "lifecycle": {"rule": [{"action": {"type": "Delete"}, "condition": {"age": 30}}]}, "billing": {"requesterPays": true}}]})",
       R"({"name": "logs", "id": "logs", "location": "EU", "location_type": "multi-region", "storage_class": "STANDARD",
           "creation_time": "t", "versioning_enabled": true, "labels": {}, "cors": [{"origin": ["*"]}],
           "lifecycle_rules": [{"action": {"type": "Delete"}, "condition": {"age": 30}}], "default_event_based_hold": false,
           "requester_pays": true})"},
      {"SQL instances", [](GcpApiProcessor& p) { return p.sql_list_instances(); },
       "/sql/v1beta4/projects/acme-ops/instances",
       R"({"items": [{"name": "orders", "databaseVersion": "POSTGRES_15", "region": "us-central1", "state": "RUNNABLE",
           "connectionName": "acme-ops:us-central1:orders", "gceZone": "us-central1-a", "secondaryGceZone": "us-central1-b",
           "createTime": "t", "ipAddresses": [{"type": "PRIMARY", "ipAddress": "10.2.0.3"}],
           "settings": {"tier": "db-custom-2-7680", "storageAutoResize": true, "dataDiskSizeGb": "100", "dataDiskType": "PD_SSD",
             "availabilityType": "REGIONAL", "backupConfiguration": {"enabled": true}, "userLabels": {"env": "prod"}}}]})",
       R"({"name": "orders", "database_version": "POSTGRES_15", "region": "us-central1", "state": "RUNNABLE",
           "tier": "db-custom-2-7680", "storage_auto_resize": true, "data_disk_size_gb": "100", "data_disk_type": "PD_SSD",
           "availability_type": "REGIONAL", "backup_enabled": true, "ip_addresses": [{"type": "PRIMARY", "ip_address": "10.2.0.3"}],
           "connection_name": "acme-ops:us-central1:orders", "gce_zone": "us-central1-a", "secondary_gce_zone": "us-central1-b",
           "creation_time": "t", "labels": {"env": "prod"}})"},
      {"SQL databases", [](GcpApiProcessor& p) { return p.sql_list_databases("orders"); },
       "/sql/v1beta4/projects/acme-ops/instances/orders/databases",
       R"({"items": [{"name": "shop", "instance": "orders", "charset": "UTF8", "collation": "en_US.UTF8", "selfLink": "https://x/shop"}]})",
       R"({"name": "shop", "instance": "orders", "charset": "UTF8", "collation": "en_US.UTF8", "self_link": "https://x/shop"})"},
      {"Redis instances", [](GcpApiProcessor& p) { return p.redis_list_instances(); },
       "/v1/projects/acme-ops/locations/-/instances",
       R"({"instances": [{"name": "projects/acme-ops/locations/us-east1/instances/cache", "displayName": "Cache",
           "locationId": "us-east1-b", "state": "READY", "tier": "STANDARD_HA", "memorySizeGb": 4, "redisVersion": "REDIS_7_0",
           "host": "10.3.0.4", "port": 6379, "currentLocationId": "us-east1-b", "createTime": "t", "authorizedNetwork": "n",
           "persistenceConfig": {"persistenceMode": "RDB"}, "labels": {"a": "b"}, "replicaCount": 1, "readReplicasMode": "READ_REPLICAS_ENABLED"}]})",
       R"({"name": "cache", "display_name": "Cache", "location": "us-east1-b", "state": "READY", "tier": "STANDARD_HA",
           "memory_size_gb": 4, "redis_version": "REDIS_7_0", "host": "10.3.0.4", "port": 6379, "current_location_id": "us-east1-b",
           "create_time": "t", "authorized_network": "n", "persistence_mode": "RDB", "labels": {"a": "b"}, "replica_count": 1,
           "read_replicas_mode": "READ_REPLICAS_ENABLED"})"},
      {"notification channels", [](GcpApiProcessor& p) { return p.monitoring_list_notification_channels(); },
       "/v3/projects/acme-ops/notificationChannels",
       R"({"notificationChannels": [{"name": "projects/acme-ops/notificationChannels/7", "displayName": "On-call", "type": "email",
           "enabled": false, "labels": {"email_address": "oncall@acme.test"}, "description": "d", "verificationStatus": "VERIFIED",
           "creationRecord": {"mutateTime": "t"}}]})",
       R"({"name": "projects/acme-ops/notificationChannels/7", "display_name": "On-call", "type": "email", "enabled": false,
           "labels": {"email_address": "oncall@acme.test"}, "description": "d", "verification_status": "VERIFIED", "creation_time": "t"})"},
      {"Cloud Run services", [](GcpApiProcessor& p) { return p.cloudrun_list_services(); },
       "/v2/projects/acme-ops/locations/-/services",
       R"({"services": [{"name": "projects/acme-ops/locations/europe-west4/services/checkout", "uri": "https://checkout.run.app",
           "generation": "3", "labels": {}, "annotations": {"a": "b"}, "creator": "c", "lastModifier": "m", "createTime": "t1",
           "updateTime": "t2", "ingress": "INGRESS_TRAFFIC_ALL", "launchStage": "GA", "latestReadyRevision": "r2",
           "latestCreatedRevision": "r3", "trafficStatuses": [{"revision": "r2", "percent": 100, "type": "TRAFFIC_TARGET_ALLOCATION_TYPE_REVISION"}]}]})",
       R"({"name": "projects/acme-ops/locations/europe-west4/services/checkout", "location": "europe-west4",
           "uri": "https://checkout.run.app", "generation": "3", "labels": {}, "annotations": {"a": "b"}, "creator": "c",
           "last_modifier": "m", "create_time": "t1", "update_time": "t2", "ingress": "INGRESS_TRAFFIC_ALL", "launch_stage": "GA",
           "latest_ready_revision": "r2", "latest_created_revision": "r3",
           "traffic_statuses": [{"revision": "r2", "percent": 100, "type": "TRAFFIC_TARGET_ALLOCATION_TYPE_REVISION"}]})"},
      {"Pub/Sub topics", [](GcpApiProcessor& p) { return p.pubsub_list_topics(); }, "/v1/projects/acme-ops/topics",
       R"({"topics": [{"name": "projects/acme-ops/topics/orders", "labels": {"t": "1"}, "kmsKeyName": "k",
           "messageRetentionDuration": "604800s"}]})",
       R"({"name": "orders", "full_name": "projects/acme-ops/topics/orders", "labels": {"t": "1"}, "kms_key_name": "k",
           "message_retention_duration": 604800})"},
      {"Pub/Sub subscriptions", [](GcpApiProcessor& p) { return p.pubsub_list_subscriptions(); },
       "/v1/projects/acme-ops/subscriptions",
       R"({"subscriptions": [{"name": "projects/acme-ops/subscriptions/billing", "topic": "projects/acme-ops/topics/orders",
           "pushConfig": {"pushEndpoint": "https://hook.acme.test"}, "ackDeadlineSeconds": 30, "retainAckedMessages": true,
           "messageRetentionDuration": "600s", "labels": {}, "enableMessageOrdering": true, "expirationPolicy": {"ttl": "2678400s"},
           "filter": "attributes.x = \"1\"", "deadLetterPolicy": {"deadLetterTopic": "projects/acme-ops/topics/dead", "maxDeliveryAttempts": 5}}]})",
       R"({"name": "billing", "full_name": "projects/acme-ops/subscriptions/billing", "topic": "orders",
           "topic_full": "projects/acme-ops/topics/orders", "push_endpoint": "https://hook.acme.test", "ack_deadline_seconds": 30,
           "retain_acked_messages": true, "message_retention_duration": "600s", "labels": {}, "enable_message_ordering": true,
           "expiration_ttl": "2678400s", "filter": "attributes.x = \"1\"", "dead_letter_topic": "projects/acme-ops/topics/dead",
           "max_delivery_attempts": 5})"},
      {"networks", [](GcpApiProcessor& p) { return p.network_list_networks(); },
       "/compute/v1/projects/acme-ops/global/networks",
       R"({"items": [{"name": "default", "id": "1", "description": "d", "autoCreateSubnetworks": true, "mtu": 1460,
           "routingConfig": {"routingMode": "REGIONAL"}, "creationTimestamp": "t", "subnetworks": ["https://x/s1"],
           "peerings": [{"name": "p", "network": "https://x/n2", "state": "ACTIVE", "exportCustomRoutes": false}]}]})",
       R"({"name": "default", "id": "1", "description": "d", "auto_create_subnetworks": true, "routing_mode": "REGIONAL",
           "mtu": 1460, "creation_timestamp": "t", "subnetworks": ["https://x/s1"],
           "peerings": [{"name": "p", "network": "https://x/n2", "state": "ACTIVE"}]})"},
      {"subnetworks of a region", [](GcpApiProcessor& p) { return p.network_list_subnetworks("europe-west1"); },
       "/compute/v1/projects/acme-ops/regions/europe-west1/subnetworks",
       R"({"items": [{"name": "s1", "id": "2", "network": "https://x/default", "ipCidrRange": "10.0.0.0/20", "gatewayAddress": "10.0.0.1",
           "privateIpGoogleAccess": true, "purpose": "PRIVATE", "stackType": "IPV4_ONLY", "creationTimestamp": "t",
           "secondaryIpRanges": [{"rangeName": "pods", "ipCidrRange": "10.8.0.0/14"}]}]})",
       R"({"name": "s1", "id": "2", "region": "europe-west1", "network": "https://x/default", "ip_cidr_range": "10.0.0.0/20",
           "gateway_address": "10.0.0.1", "private_ip_google_access": true, "purpose": "PRIVATE", "stack_type": "IPV4_ONLY",
           "creation_timestamp": "t", "secondary_ip_ranges": [{"name": "pods", "cidr": "10.8.0.0/14"}]})"},
      {"firewall rules", [](GcpApiProcessor& p) { return p.network_list_firewall_rules(); },
       "/compute/v1/projects/acme-ops/global/firewalls",
       R"({"items": [{"name": "allow-ssh", "id": "3", "description": "d", "network": "n", "priority": 1000, "direction": "INGRESS",
           "disabled": false, "sourceRanges": ["0.0.0.0/0"], "targetTags": ["ssh"],
           "allowed": [{"IPProtocol": "tcp", "ports": ["22"]}], "denied": [{"IPProtocol": "icmp"}], "creationTimestamp": "t"}]})",
       R"({"name": "allow-ssh", "id": "3", "description": "d", "network": "n", "priority": 1000, "direction": "INGRESS",
           "disabled": false, "source_ranges": ["0.0.0.0/0"], "destination_ranges": [], "source_tags": [], "target_tags": ["ssh"],
           "allowed": [{"protocol": "tcp", "ports": ["22"]}], "denied": [{"protocol": "icmp", "ports": []}], "creation_timestamp": "t"})"},
      {"forwarding rules", [](GcpApiProcessor& p) { return p.network_list_forwarding_rules(); },
       "/compute/v1/projects/acme-ops/aggregated/forwardingRules",
       R"({"items": {"regions/us-west1": {"forwardingRules": [{"name": "lb", "id": "4", "IPAddress": "35.1.1.1", "IPProtocol": "TCP",
           "portRange": "443-443", "target": "https://x/targetPools/p", "loadBalancingScheme": "EXTERNAL", "network": "n",
           "subnetwork": "s", "creationTimestamp": "t", "labels": {"l": "1"}}]},
           "regions/asia-east1": {"warning": {"code": "NO_RESULTS_ON_PAGE"}}}})",
       R"({"name": "lb", "id": "4", "region": "us-west1", "ip_address": "35.1.1.1", "ip_protocol": "TCP", "port_range": "443-443",
           "ports": [], "target": "https://x/targetPools/p", "load_balancing_scheme": "EXTERNAL", "network": "n", "subnetwork": "s",
           "creation_timestamp": "t", "labels": {"l": "1"}})"},
      {"secrets", [](GcpApiProcessor& p) { return p.secrets_list(); }, "/v1/projects/acme-ops/secrets",
       R"({"secrets": [{"name": "projects/acme-ops/secrets/db-password", "createTime": "t", "labels": {},
           "replication": {"userManaged": {"replicas": [{"location": "us-east1"}]}}, "topics": [{"name": "projects/acme-ops/topics/rot"}],
           "expireTime": "e", "versionAliases": {"current": "3"}}]})",
       R"({"name": "projects/acme-ops/secrets/db-password", "create_time": "t", "labels": {}, "replication": "user_managed",
           "topics": [{"name": "projects/acme-ops/topics/rot"}], "expire_time": "e", "version_aliases": {"current": "3"}})"},
      {"service accounts", [](GcpApiProcessor& p) { return p.iam_list_service_accounts(); },
       "/v1/projects/acme-ops/serviceAccounts",
       R"({"accounts": [{"name": "projects/acme-ops/serviceAccounts/ci@acme-ops.iam.gserviceaccount.com",
           "email": "ci@acme-ops.iam.gserviceaccount.com", "uniqueId": "1093", "displayName": "CI", "description": "builds",
           "oauth2ClientId": "1093"}]})",
       R"({"name": "projects/acme-ops/serviceAccounts/ci@acme-ops.iam.gserviceaccount.com",
           "email": "ci@acme-ops.iam.gserviceaccount.com", "unique_id": "1093", "display_name": "CI", "description": "builds",
           "disabled": false})"},
      {"log sinks", [](GcpApiProcessor& p) { return p.logging_list_sinks(); }, "/v2/projects/acme-ops/sinks",
       R"({"sinks": [{"name": "to-bq", "destination": "bigquery.googleapis.com/projects/acme-ops/datasets/logs",
           "filter": "severity>=ERROR", "writerIdentity": "serviceAccount:w@x", "includeChildren": true}]})",
       R"({"name": "to-bq", "destination": "bigquery.googleapis.com/projects/acme-ops/datasets/logs", "filter": "severity>=ERROR",
           "writer_identity": "serviceAccount:w@x", "include_children": true, "disabled": false})"},
      {"log metrics", [](GcpApiProcessor& p) { return p.logging_list_metrics(); }, "/v2/projects/acme-ops/metrics",
       R"({"metrics": [{"name": "errors", "description": "d", "filter": "severity=ERROR", "metricDescriptor": {"type": "x"}}]})",
       R"({"name": "errors", "description": "d", "filter": "severity=ERROR"})"},
  };
  // The fake is restarted for every row with only that row's route, so any other path this listing
  // asked would find no answer.
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing.what);
    Json routes = Json::object();
    // The route key is "GET " plus the route as written, query included. Storage's
    // "/storage/v1/b?project=acme-ops" is therefore served only to a request carrying that query.
    routes["GET " + listing.route] = {{"json", Json::parse(listing.answer)}};
    start(routes);
    auto gcp = processor();
    // Counting from here lets the check at the end see only this row's request, whatever earlier
    // rows asked.
    const size_t before = asked().size();  // the fake's record outlives a restart
    const Json items = listing.call(gcp);
    // The log lines are printed with the failure. A listing that hit an error returns an empty
    // array and logs why, so the log is where that reason shows.
    ASSERT_EQ(items.size(), 1u) << items.dump() << ::testing::PrintToString(log_.lines());
    // Other reshapings are fixed here too. A topic's "604800s" becomes the number 604800 while a
    // subscription's "600s" stays a string. The forwarding rule's region comes from the scope key
    // "regions/us-west1", and the warning-only scope adds nothing. Secret replication userManaged
    // becomes "user_managed", and Cloud Run's location is taken from "locations/europe-west4" in
    // its name.
    const Json expected = Json::parse(listing.expected);
    // Key sets are compared before whole values, so a wrong field name shows as a key difference
    // rather than a long dump.
    EXPECT_EQ(keys_of(items[0]), keys_of(expected));
    EXPECT_EQ(items[0], expected) << items[0].dump();
    const auto urls = asked();
    // Exactly one listing request: the answer has no nextPageToken, so no second page may be
    // asked.
    ASSERT_EQ(urls.size(), before + 1);
    // Only the path up to '?' is compared; any query on the asked URL is not checked here. For a
    // route without '?', find gives npos and substr keeps the whole string.
    EXPECT_EQ(urls.back().substr(0, urls.back().find('?')), listing.route.substr(0, listing.route.find('?')));
  }
}

// Without a zone or region argument, the listings use the aggregated routes. They follow
// nextPageToken across pages and take each item's zone or region from the scope key it sits under.
TEST_F(GcpListings, AggregatedListingsWalkEveryZoneOverEveryPage) {
  const std::string path = "/compute/v1/projects/acme-ops/aggregated/instances";
  Json routes = Json::object();
  // The first page names "z2" as its next page, so the walk must also ask "?pageToken=z2". The
  // zone "ignored" on a1 must lose to the scope key, and the scope holding only a warning must add
  // no items.
  routes["GET " + path] = {{"json", Json::parse(R"({"nextPageToken": "z2", "items": {
      "zones/us-central1-a": {"instances": [{"name": "a1", "zone": "ignored"}, {"name": "a2"}]},
      "zones/us-central1-b": {"warning": {"code": "NO_RESULTS_ON_PAGE"}}}})")}};
  routes["GET " + path + "?pageToken=z2"] = {{"json", Json::parse(R"({"items": {
      "zones/europe-west1-d": {"instances": [{"name": "e1"}]}}})")}};
  // The subnetwork answer mixes a "regions/"-prefixed scope with a bare "global" scope.
  routes["GET /compute/v1/projects/acme-ops/aggregated/subnetworks"] = {{"json", Json::parse(R"({"items": {
      "regions/asia-east1": {"subnetworks": [{"name": "s"}]}, "global": {"subnetworks": [{"name": "g"}]}}})")}};
  start(routes);
  auto gcp = processor();

  std::vector<std::pair<std::string, std::string>> seen;
  // Items come out in page order and, within a page, in scope order. a1 and a2 take
  // "us-central1-a" from "zones/us-central1-a", and e1 comes from the second page.
  for (const auto& instance : gcp.compute_list_instances()) seen.emplace_back(instance["name"], instance["zone"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"a1", "us-central1-a"}, {"a2", "us-central1-a"}, {"e1", "europe-west1-d"}}));

  // A scope without the prefix is kept as the answer names it.
  seen.clear();
  for (const auto& subnetwork : gcp.network_list_subnetworks()) seen.emplace_back(subnetwork["name"], subnetwork["region"]);
  // "g" comes before "s" although the answer lists asia-east1 first. That matches the sorted order
  // of the parsed scope keys, since "global" sorts before "regions/asia-east1".
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"g", "global"}, {"s", "asia-east1"}}));
}

// Two limits on a listing: a service that never stops paging is cut at kMaxPages, and a failed
// listing returns an empty array and logs Google's message. An empty parent name is refused
// without a request.
TEST_F(GcpListings, PagingStopsAtTheBoundAndAFailedListingGivesWhatItHas) {
  // A service that always answers with another page is read kMaxPages times.
  Json routes = Json::object();
  // Every answer carries a next token and one metric. The walk can only end at the page bound, and
  // the item count equals the number of pages read.
  routes["GET /v2/projects/acme-ops/metrics"] = {{"json", {{"nextPageToken", "again"}, {"metrics", {{{"name", "m"}}}}}}};
  // The first topics page fails outright.
  routes["GET /v1/projects/acme-ops/topics"] = {{"status", 500}, {"json", {{"error", {{"message", "backend"}}}}}};
  start(routes);
  auto gcp = processor();
  EXPECT_EQ(gcp.logging_list_metrics().size(), static_cast<size_t>(GcpApiProcessor::kMaxPages));
  // A 500 on the first page gives an empty array rather than throwing. The log line joins the
  // listing's label with the status and the error message from the answer's body.
  EXPECT_EQ(gcp.pubsub_list_topics(), Json::array());
  EXPECT_TRUE(log_.has("Error listing Pub/Sub topics: GCP API Error (500): backend"))
      << ::testing::PrintToString(log_.lines());

  // An empty name cannot make a listing of the parent collection: nothing is
  // asked and the failure is logged.
  const size_t before = asked().size();
  // An empty instance name would make the path name the instances collection itself, so the call
  // returns an empty array without asking anything.
  EXPECT_EQ(gcp.sql_list_databases(""), Json::array());
  // The same holds for BigQuery tables with an empty dataset id.
  EXPECT_EQ(gcp.bigquery_list_tables(""), Json::array());
  EXPECT_EQ(asked().size(), before);
  // The logged text has nothing after "of ", which is where the empty instance name stands.
  EXPECT_TRUE(log_.has("Error listing SQL databases of : ")) << ::testing::PrintToString(log_.lines());
}

// A dataset or table whose details fail is there all the same: kept with
// its ids, its failure told with Google's words, and a dataset's tables
// still listed.
TEST_F(GcpListings, BigQueryKeepsDatasetsAndTablesWhoseDetailsFailAndTellsWhy) {
  // The dataset listing leads to one details call per dataset, then a table listing per dataset
  // and one details call per table. Each failure is served at its own route.
  const std::string datasets = "/bigquery/v2/projects/acme-ops/datasets";
  Json routes = Json::object();
  // The third entry has no datasetReference, so it yields no dataset: the expected listing below
  // holds only sales and gone.
  routes["GET " + datasets] = {{"json", Json::parse(R"({"datasets": [{"datasetReference": {"datasetId": "sales"}},
      {"datasetReference": {"datasetId": "gone"}}, {"id": "no-reference"}]})")}};
  routes["GET " + datasets + "/sales"] = {{"json", Json::parse(R"({"location": "EU", "description": "d", "creationTime": "1",
      "lastModifiedTime": "2", "defaultTableExpirationMs": "3600000", "labels": {"team": "bi"}})")}};
  // The gone dataset's details fail with 404, yet its tables route below still answers. The test
  // shows a failed details call does not stop the dataset's tables from being listed.
  routes["GET " + datasets + "/gone"] = {{"status", 404}, {"json", {{"error", {{"message", "Not found"}}}}}};
  routes["GET " + datasets + "/sales/tables"] = {{"json", Json::parse(R"({"tables": [{"tableReference": {"tableId": "orders"}},
      {"tableReference": {"tableId": "locked"}}]})")}};
  routes["GET " + datasets + "/sales/tables/orders"] = {{"json", Json::parse(R"({"type": "TABLE", "description": "d",
      "numRows": "12", "numBytes": "340", "creationTime": "1", "lastModifiedTime": "2",
      "schema": {"fields": [{"name": "id", "type": "INTEGER", "mode": "REQUIRED", "description": "x"}]},
      "timePartitioning": {"type": "DAY"}, "clustering": {"fields": ["id"]}})")}};
  // One table's details fail with 403 while its sibling orders succeeds.
  routes["GET " + datasets + "/sales/tables/locked"] = {{"status", 403}, {"json", {{"error", {{"message", "Access Denied"}}}}}};
  routes["GET " + datasets + "/gone/tables"] = {{"json", Json::parse(R"({"tables": [{"tableReference": {"tableId": "t1"}}]})")}};
  routes["GET " + datasets + "/gone/tables/t1"] = {{"json", {{"type", "TABLE"}}}};
  start(routes);
  auto gcp = processor();

  // full_dataset_id is the project, ':' and the dataset id ("acme-ops:sales"). The dataset whose
  // details failed keeps only its two ids plus details_failure, which quotes the status and
  // Google's message.
  EXPECT_EQ(gcp.bigquery_list_datasets(), Json::parse(R"([{"dataset_id": "sales", "full_dataset_id": "acme-ops:sales",
      "location": "EU", "description": "d", "creation_time": "1", "modified_time": "2",
      "default_table_expiration_ms": "3600000", "labels": {"team": "bi"}},
      {"dataset_id": "gone", "full_dataset_id": "acme-ops:gone",
       "details_failure": "the details of dataset gone could not be read: GCP API Error (404): Not found"}])"));
  // The same failure is also logged, in different wording from the details_failure field.
  EXPECT_TRUE(log_.has("Could not get details for dataset gone: GCP API Error (404): Not found"))
      << ::testing::PrintToString(log_.lines());
  // full_table_id is project:dataset.table ("acme-ops:sales.orders"). The schema field's
  // description is dropped, labels default to {} when absent, and partitioning_type and
  // clustering_fields come from timePartitioning.type and clustering.fields.
  EXPECT_EQ(gcp.bigquery_list_tables("sales")[0], Json::parse(R"({"table_id": "orders", "full_table_id": "acme-ops:sales.orders",
      "dataset_id": "sales", "table_type": "TABLE", "description": "d", "num_rows": "12", "num_bytes": "340",
      "creation_time": "1", "modified_time": "2", "schema_fields": [{"name": "id", "type": "INTEGER", "mode": "REQUIRED"}],
      "labels": {}, "partitioning_type": "DAY", "clustering_fields": ["id"]})"));

  // The steps keep every dataset and table, and tell each failure.
  GkeSourceMetadataExtractor extractor("refresh-index-00000000", "gke", kProject, service_account_json());
  // The extractor step runs the same listings against the same fake and keeps models keyed by
  // dataset id.
  const CollectedModels kept_datasets = extractor.extract_bigquery_datasets();
  EXPECT_EQ(kept_datasets.size(), 2u);
  // The kept model for gone carries no details-failure field. That failure is reported as the
  // step's failure instead.
  EXPECT_FALSE(kept_datasets["gone"].contains(GcpApiProcessor::kDetailsFailure));
  // The step's failure text is its own prefix followed by the details_failure text of the failing
  // dataset.
  EXPECT_EQ(morvane::testing::step_failure(extractor, "extract_bigquery_datasets"),
            "Error extracting BigQuery datasets: the details of dataset gone could not be read: GCP API Error (404): "
            "Not found");
  const CollectedModels kept_tables = extractor.extract_bigquery_tables();
  // Three tables are kept: orders and locked from sales, and t1 from gone. Keys take the form
  // "dataset/table".
  EXPECT_EQ(kept_tables.size(), 3u);
  EXPECT_TRUE(kept_tables.contains("gone/t1"));
  // Only the locked table's failure is told, with the table named as "sales.locked".
  EXPECT_EQ(morvane::testing::step_failure(extractor, "extract_bigquery_tables"),
            "Error extracting BigQuery tables: the details of table sales.locked could not be read: GCP API Error "
            "(403): Access Denied");
}

// An inventory step is one walk: every page followed to its end or the
// bound (nested listings sharing it), a cut or a failed page recorded in the
// one shape, and what was listed before either kept.
TEST_F(GcpListings, InventoryWalksKeepOneBoundAndWhatTheyListedBeforeAStop) {
  // Each row walks the Pub/Sub topic pages under a chosen bound, then checks the models kept, the
  // step's failure text and the collected assets. A last case shows the bound counting across the
  // nested SQL database listings.
  const std::string topics = "/v1/projects/acme-ops/topics";
  // Builds one served answer: topic names get the project's topics prefix, and a nextPageToken is
  // added only when next is non-null.
  const auto page = [](std::initializer_list<const char*> names, const char* next) {
    Json items = Json::array();
    for (const char* name : names) items.push_back({{"name", std::string("projects/acme-ops/topics/") + name}});
    Json answer = {{"topics", items}};
    if (next != nullptr) answer["nextPageToken"] = next;
    return Json{{"json", answer}};
  };
  // Served with status 200 and a text/html content type. This page must count as a failed page,
  // and its title is expected among the row's failure strings.
  const std::string html = "<!DOCTYPE html><html><head><title>Sign in to continue</title></head><body></body></html>";
  // Pairs a walk case with the bound handed to set_walk_bound.
  struct Row {
    morvane::testing::WalkCase walk;
    size_t bound;
  };
  // Expected kept counts per row: all 4 topics when the bound of 5000 is never reached, 3 of 4
  // under a bound of 3 with a "stopped at 3" failure, and the 2 from page one when page two fails
  // or is HTML.
  const std::vector<Row> rows = {
      {{"every page to its end", {page({"a", "b"}, "p2"), page({"c"}, "p3"), page({"d"}, nullptr)}, 4, {}}, 5000},
      {{"more than the bound",
        {page({"a", "b"}, "p2"), page({"c", "d"}, nullptr)},
        3,
        {"Error extracting Pub/Sub topics: stopped at 3 Pub/Sub topics; the rest was not listed"}},
       3},
      {{"a failing later page",
        {page({"a", "b"}, "p2"), {{"status", 500}, {"json", {{"error", {{"code", 500}, {"message", "backend down"}}}}}}},
        2,
        {"page 2 of Pub/Sub topics failed after 2 were listed: GCP API Error (500): backend down"}},
       5000},
      {{"an HTML page mid-walk",
        {page({"a", "b"}, "p2"), {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", html}}},
        2,
        {"page 2 of Pub/Sub topics failed after 2 were listed: GCP answered 200 with an HTML page",
         "Sign in to continue"}},
       5000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.walk.name);
    Json routes = Json::object();
    // The first page is served at the bare path.
    routes["GET " + topics] = row.walk.pages[0];
    for (size_t i = 1; i < row.walk.pages.size(); ++i) {
      // Page i is served at token "p" + (i + 1), matching the tokens page() wrote. For i = 1 that
      // is "?pageToken=p2", the token named by the first page.
      routes["GET " + topics + "?pageToken=p" + std::to_string(i + 1)] = row.walk.pages[i];
    }
    start(routes);
    GkeSourceMetadataExtractor extractor("refresh-index-00000000", "gke", kProject, service_account_json());
    // The bound must be set before the step runs, since the walk consults it as it lists.
    extractor.set_walk_bound(row.bound);
    const CollectedModels kept = extractor.extract_pubsub_topics();
    morvane::testing::expect_walk(row.walk, kept, morvane::testing::step_failure(extractor, "extract_pubsub_topics"));
    // What the extractor recorded as collected assets must match the kept count, not just what the
    // step returned.
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GCP_PUBSUB_TOPIC).size(), row.walk.kept);
  }

  // The databases of every instance are one walk: the bound holds across
  // the instances' listings, not per listing.
  Json routes = Json::object();
  // Two instances, each serving two databases (shop and audit), give four databases in all, more
  // than the bound allows.
  routes["GET /sql/v1beta4/projects/acme-ops/instances"] = {
      {"json", Json::parse(R"({"items": [{"name": "orders"}, {"name": "billing"}]})")}};
  for (const char* instance : {"orders", "billing"}) {
    routes[std::string("GET /sql/v1beta4/projects/acme-ops/instances/") + instance + "/databases"] = {
        {"json", {{"items", {{{"name", "shop"}, {"instance", instance}}, {{"name", "audit"}, {"instance", instance}}}}}}};
  }
  start(routes);
  GkeSourceMetadataExtractor extractor("refresh-index-00000000", "gke", kProject, service_account_json());
  // A bound of 5 leaves room for only three databases once the instances are counted.
  extractor.set_walk_bound(5);
  // Two instances and three databases make the bound of five.
  EXPECT_EQ(extractor.extract_cloud_sql_databases().size(), 3u);
  // The failure names the bound reached, 5, not the three databases returned.
  EXPECT_EQ(morvane::testing::step_failure(extractor, "extract_cloud_sql_databases"),
            "Error extracting Cloud SQL databases: stopped at 5 Cloud SQL databases; the rest was not listed");
}

}  // namespace
}  // namespace gcp_toolkit_test
