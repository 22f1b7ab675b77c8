/*
 * Builds the Plan that a refresh runs for one source: an extractor made from the source's
 * credentials entry, and an ordered list of Steps that pair an extractor method with its log
 * texts. make_plan chooses a branch by exact source name and refresh kind. Most branches convert
 * the entry to a connector, turn its keys into processor arguments and ask the facade for the
 * registered extractor; others build the arguments from entry fields, or construct the extractor
 * directly. Each Step downcasts the plan's extractor when it runs, so it only works with the
 * extractor its own branch built. The StepMode decides how the caller guards and logs the steps.
 */
#include "worker/refresh/extraction_plans.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "families/azure/azure_metadata_extractor.h"
#include "families/aws/cloudwatch_metadata_extractor.h"
#include "families/datadog/datadog_metadata_extractor.h"
#include "families/elastic/elastic_search_metadata_extractor.h"
#include "families/gcp/gcp_metadata_extractor.h"
#include "families/github/github_metadata_extractor.h"
#include "families/grafana/grafana_metadata_extractor.h"
#include "families/kubernetes/kubernetes_metadata_extractor.h"
#include "families/sql/postgres_metadata_extractor.h"
#include "families/sentry/sentry_metadata_extractor.h"
#include "families/signoz/signoz_metadata_extractor.h"
#include "core/utils/credential_utils.h"
#include "worker/logging.h"

namespace morvane::worker::refresh {
namespace {

namespace protos = core::protos;
using namespace toolkit;

//! A text member of an entry or of processor arguments; `fallback` when it
//! is absent or null, its JSON text when it is not text.
template <class J>
std::string text_of(const J& object, const char* name, const std::string& fallback = {}) {
  // Only an object is searched; for any other value `found` is end(), so a null or non-object
  // entry answers the fallback.
  const auto found = object.is_object() ? object.find(name) : object.end();
  if (found == object.end() || found->is_null()) return fallback;
  // Values that are not text come back as their JSON text: a number 443 gives "443" and true gives
  // "true".
  return found->is_string() ? found->template get<std::string>() : found->dump();
}

//! The step of method `method` of an extractor of class E.
template <class E, class Call>
Step step(std::string method, std::string noun, Call call, std::string fetching = {}, std::string error_noun = {}) {
  Step built;
  built.method = std::move(method);
  // An empty `fetching` or `error_noun` falls back to the noun. For example, step("extract_vmss",
  // "VM scale sets", call) logs "Fetching VM scale sets..." and "Error extracting VM scale sets:
  // ...".
  built.fetching = fetching.empty() ? noun : std::move(fetching);
  built.error_noun = error_noun.empty() ? noun : std::move(error_noun);
  // The noun is moved last because the two lines above may copy it; moving it earlier would leave
  // those texts empty.
  built.noun = std::move(noun);
  // The wrapper takes the base extractor type, so every Step fits Plan's single std::function
  // signature whatever class its call needs.
  built.run = [call = std::move(call)](SourceMetadataExtractor& extractor) -> CollectedModels {
    // The class is checked when the step runs, not when the plan is built. A mismatch throws
    // std::logic_error, which a guarded walk logs and lists like any other step failure.
    auto* typed = dynamic_cast<E*>(&extractor);
    if (typed == nullptr) throw std::logic_error("the extractor is not of the class its steps need");
    return call(*typed);
  };
  return built;
}

//! AWS steps log "✅ Found <noun> data", without a count.
Step uncounted(Step step) {
  // With counted false, the found line reads "✅ Found <noun> data" instead of showing the number
  // of models returned.
  step.counted = false;
  return step;
}

//! The processor arguments of the connector that the entry converts to.
OrderedJson processor_arguments(const std::string& source, const OrderedJson& entry) {
  // A failed conversion becomes a std::runtime_error carrying the conversion's message, so
  // make_plan throws before any extractor is built.
  auto connection = to_connector(source, entry);
  if (!connection) throw std::runtime_error(connection.error());
  const protos::connectors::Connector& connector = connection->connector;
  // When no credentials dictionary can be generated for the connector type, the extractor gets an
  // empty object instead of failing here.
  return generate_credentials_dict(connector.type(), connector.keys()).value_or(morvane::Json::object());
}

//! The facade's extractor of `kind` for these arguments.
std::unique_ptr<SourceMetadataExtractor> registered(protos::Source kind, const std::string& request_id,
                                                    const std::string& source, const morvane::Json& arguments) {
  // The facade answers a factory for the source kind. It is called with the request id, the
  // connector name "<source>-connector" (for example "sentry-connector") and the arguments.
  return source_metadata_extractor_facade().get_connector_metadata_extractor_class(kind)(
      request_id, source + "-connector", arguments);
}

// Numbered plan: the vendor names the closing "extraction complete" line, and each step runs
// guarded.
Plan numbered(std::unique_ptr<SourceMetadataExtractor> extractor, std::string vendor, std::vector<Step> steps) {
  return Plan{std::move(extractor), StepMode::numbered, std::move(steps), std::move(vendor)};
}

// Single plan: one unguarded call with no vendor line, so whatever it raises fails the refresh.
Plan single(std::unique_ptr<SourceMetadataExtractor> extractor, Step only) {
  return Plan{std::move(extractor), StepMode::single, {std::move(only)}, {}};
}

// Announced plan: one guarded call preceded by an "Extracting <vendor> resources..." line.
Plan announced(std::unique_ptr<SourceMetadataExtractor> extractor, std::string vendor, Step only) {
  return Plan{std::move(extractor), StepMode::announced, {std::move(only)}, std::move(vendor)};
}

// The full Azure walk has 16 steps, run in this order. Only the workspaces and PostgreSQL steps
// give their own progress text; the rest fetch their noun.
std::vector<Step> azure_steps() {
  using A = AzureConnectorMetadataExtractor;
  return {
      step<A>("extract_resource_groups", "resource groups", [](A& e) { return e.extract_resource_groups(); }),
      step<A>("extract_workspaces", "workspaces", [](A& e) { return e.extract_workspaces(); },
              "Azure Log Analytics workspaces"),
      step<A>("extract_aks_clusters", "AKS clusters", [](A& e) { return e.extract_aks_clusters(); }),
      step<A>("extract_aks_namespaces", "AKS namespaces", [](A& e) { return e.extract_aks_namespaces(); }),
      step<A>("extract_aks_deployments", "AKS deployments", [](A& e) { return e.extract_aks_deployments(); }),
      step<A>("extract_aks_services", "AKS services", [](A& e) { return e.extract_aks_services(); }),
      step<A>("extract_virtual_machines", "virtual machines", [](A& e) { return e.extract_virtual_machines(); }),
      step<A>("extract_vmss", "VM scale sets", [](A& e) { return e.extract_vmss(); }),
      step<A>("extract_storage_accounts", "storage accounts", [](A& e) { return e.extract_storage_accounts(); }),
      step<A>("extract_sql_servers", "SQL servers", [](A& e) { return e.extract_sql_servers(); }),
      step<A>("extract_sql_databases", "SQL databases", [](A& e) { return e.extract_sql_databases(); }),
      step<A>("extract_cosmos_accounts", "Cosmos DB accounts", [](A& e) { return e.extract_cosmos_accounts(); }),
      step<A>("extract_postgres_flexible_servers", "PostgreSQL servers",
              [](A& e) { return e.extract_postgres_flexible_servers(); }, "Azure PostgreSQL Flexible servers"),
      step<A>("extract_redis_caches", "Redis caches", [](A& e) { return e.extract_redis_caches(); }),
      step<A>("extract_metric_alerts", "metric alerts", [](A& e) { return e.extract_metric_alerts(); }),
      step<A>("extract_action_groups", "action groups", [](A& e) { return e.extract_action_groups(); }),
  };
}

// All eight CloudWatch steps are uncounted. The metrics step is last, and its progress text warns
// that it may take a while.
std::vector<Step> cloudwatch_steps() {
  using C = CloudwatchSourceMetadataExtractor;
  return {
      uncounted(step<C>("extract_log_groups", "log groups", [](C& e) { return e.extract_log_groups(); })),
      uncounted(step<C>("extract_log_group_queries", "log group queries",
                        [](C& e) { return e.extract_log_group_queries(); })),
      uncounted(step<C>("extract_alarms", "alarms", [](C& e) { return e.extract_alarms(); })),
      uncounted(step<C>("extract_dashboards", "dashboards", [](C& e) { return e.extract_dashboards(); })),
      uncounted(step<C>("extract_rds_instances", "RDS instances", [](C& e) { return e.extract_rds_instances(); })),
      uncounted(step<C>("extract_ecs_clusters", "ECS clusters", [](C& e) { return e.extract_ecs_clusters(); })),
      uncounted(step<C>("extract_ecs_tasks", "ECS tasks", [](C& e) { return e.extract_ecs_tasks(); })),
      uncounted(step<C>("extract_metric", "CloudWatch metrics", [](C& e) { return e.extract_metric(); },
                        "CloudWatch metrics (this may take a while)")),
  };
}

}  // namespace

// Source names are matched exactly and in this order, so the individual refresh must pass them
// already lower-cased. "aws" reaches the CloudWatch branch in a full refresh and the EC2 branch in
// an individual one.
std::optional<Plan> make_plan(Logger& log, RefreshKind kind, const std::string& source, const OrderedJson& entry,
                              const std::string& request_id) {
  // Only Azure, AWS/CloudWatch and GCP/GKE look at the kind; every other source builds the same
  // plan for both refreshes.
  const bool individual = kind == RefreshKind::individual;
  if (source == "sentry") {
    using S = SentrySourceMetadataExtractor;
    // Sentry runs one unguarded step, so a failing project extraction fails the whole request.
    return single(registered(protos::SENTRY, request_id, source, processor_arguments(source, entry)),
                  step<S>("extract_projects", "projects", [](S& e) { return e.extract_projects(); }));
  }
  if (source == "datadog") {
    using D = DatadogSourceMetadataExtractor;
    // The arguments are computed once and feed both the log line and the extractor.
    const morvane::Json arguments = processor_arguments(source, entry);
    // When the arguments have no dd_api_domain, the default Datadog site is logged instead.
    log.info("🔧 Initializing Datadog extractor with domain: " +
             text_of(arguments, "dd_api_domain", std::string(kDatadogDefaultSite)));
    return numbered(
        registered(protos::DATADOG, request_id, source, arguments), "Datadog",
        {step<D>("extract_dashboard", "dashboards", [](D& e) { return e.extract_dashboard(); }),
         step<D>("extract_monitor", "monitors", [](D& e) { return e.extract_monitor(); }),
         step<D>("extract_services", "services", [](D& e) { return e.extract_services(); }),
         step<D>("extract_active_aws_integrations", "AWS integrations",
                 [](D& e) { return e.extract_active_aws_integrations(); }),
         step<D>("extract_active_gcp_integrations", "GCP integrations",
                 [](D& e) { return e.extract_active_gcp_integrations(); }),
         step<D>("extract_active_azure_integrations", "Azure integrations",
                 [](D& e) { return e.extract_active_azure_integrations(); })});
  }
  if (source == "grafana") {
    using G = GrafanaSourceMetadataExtractor;
    const morvane::Json arguments = processor_arguments(source, entry);
    // A missing grafana_host logs an empty host rather than failing.
    log.info("🔧 Initializing Grafana extractor with host: " + text_of(arguments, "grafana_host"));
    return numbered(registered(protos::GRAFANA, request_id, source, arguments), "Grafana",
                    {step<G>("extract_dashboards", "dashboards", [](G& e) { return e.extract_dashboards(); }),
                     step<G>("extract_data_source", "data sources", [](G& e) { return e.extract_data_source(); }),
                     step<G>("extract_alert_rules", "alert rules", [](G& e) { return e.extract_alert_rules(); }),
                     step<G>("extract_prometheus_data_source", "Prometheus data sources",
                             [](G& e) { return e.extract_prometheus_data_source(); })});
  }
  if (source == "signoz") {
    using Z = SignozSourceMetadataExtractor;
    const morvane::Json arguments = processor_arguments(source, entry);
    log.info("🔧 Initializing SigNoz extractor with URL: " + text_of(arguments, "signoz_api_url"));
    // SigNoz passes {} as the fetching text, so progress shows the plain noun, while errors name
    // the longer noun, for example "Error extracting SigNoz services: ...".
    return numbered(registered(protos::SIGNOZ, request_id, source, arguments), "SigNoz",
                    {step<Z>("extract_services", "services", [](Z& e) { return e.extract_services(); }, {},
                             "SigNoz services"),
                     step<Z>("extract_dashboards", "dashboards", [](Z& e) { return e.extract_dashboards(); }, {},
                             "SigNoz dashboards"),
                     step<Z>("extract_log_attributes", "log attribute sets",
                             [](Z& e) { return e.extract_log_attributes(); }, {}, "SigNoz log attributes")});
  }
  // The entry is not read here, which lets the null entry given to Kubernetes without credentials
  // still reach a plan.
  if (source == "kubernetes") {
    using K = KubernetesMetadataExtractor;
    // The local cluster configuration, whatever the entry says.
    return numbered(registered(protos::KUBERNETES, request_id, source, morvane::Json::object()), "Kubernetes",
                    {step<K>("extract_namespaces", "namespaces", [](K& e) { return e.extract_namespaces(); }),
                     step<K>("extract_deployments", "deployments", [](K& e) { return e.extract_deployments(); }),
                     step<K>("extract_services", "services", [](K& e) { return e.extract_services(); }),
                     step<K>("extract_ingresses", "ingresses", [](K& e) { return e.extract_ingresses(); }),
                     step<K>("extract_statefulsets", "statefulsets", [](K& e) { return e.extract_statefulsets(); }),
                     step<K>("extract_replicasets", "replicasets", [](K& e) { return e.extract_replicasets(); }),
                     step<K>("extract_pod_autoscalers", "HPAs", [](K& e) { return e.extract_pod_autoscalers(); })});
  }
  if (source == "github") {
    using H = GithubSourceMetadataExtractor;
    // GitHub reads the organization and the token straight from the entry rather than through
    // processor arguments.
    const std::string org = text_of(entry, "org");
    log.info("🔧 Initializing GitHub extractor for organization: " + org);
    // The entry's "token" member is passed to the extractor as "api_key".
    Plan plan = single(registered(protos::GITHUB, request_id, source,
                                  morvane::Json{{"api_key", text_of(entry, "token")}, {"org", org}}),
                       step<H>("extract_repos", "repositories", [](H& e) { return e.extract_repos(); }));
    // Marks the plan as GitHub's so that its closing line can report the repositories collected.
    plan.github_summary = true;
    return plan;
  }
  if (source == "elasticsearch") {
    using E = ElasticSearchSourceMetadataExtractor;
    return single(registered(protos::ELASTIC_SEARCH, request_id, source, processor_arguments(source, entry)),
                  step<E>("extract_index", "indices", [](E& e) { return e.extract_index(); }));
  }
  if (source == "postgres") {
    using P = PostgresSourceMetadataExtractor;
    return single(registered(protos::POSTGRES, request_id, source, processor_arguments(source, entry)),
                  step<P>("extract_tables", "tables", [](P& e) { return e.extract_tables(); }));
  }
  if (source == "azure") {
    using A = AzureConnectorMetadataExtractor;
    const std::string subscription = text_of(entry, "subscription_id");
    // Only the first 8 characters of the subscription are logged. A shorter id is logged whole,
    // and an empty one logs just "...".
    log.info("🔧 Initializing Azure extractor for subscription: " + subscription.substr(0, 8) + "...");
    const morvane::Json arguments{{"subscription_id", subscription},
                                  {"tenant_id", text_of(entry, "tenant_id")},
                                  {"client_id", text_of(entry, "client_id")},
                                  {"client_secret", text_of(entry, "client_secret")}};
    auto extractor = registered(protos::AZURE, request_id, source, arguments);
    // The individual Azure refresh runs only the resource-group step, announced and guarded; the
    // full refresh walks all 16 steps.
    if (individual) {
      return announced(std::move(extractor), "Azure",
                       step<A>("extract_resource_groups", "resource groups",
                               [](A& e) { return e.extract_resource_groups(); }));
    }
    return numbered(std::move(extractor), "Azure", azure_steps());
  }
  // In a full refresh, "aws" uses the registered CloudWatch extractor with five arguments, and the
  // region defaults to us-east-1 when absent or null.
  if (source == "aws" && !individual) {
    const std::string region = text_of(entry, "region", "us-east-1");
    log.info("🔧 Initializing AWS CloudWatch extractor for region: " + region);
    const morvane::Json arguments{{"region", region},
                                  {"aws_access_key", text_of(entry, "aws_access_key")},
                                  {"aws_secret_key", text_of(entry, "aws_secret_key")},
                                  {"aws_assumed_role_arn", text_of(entry, "aws_assumed_role_arn")},
                                  {"aws_mrv_cloud_role_arn", text_of(entry, "aws_mrv_cloud_role_arn")}};
    return numbered(registered(protos::CLOUDWATCH, request_id, source, arguments), "AWS", cloudwatch_steps());
  }
  // In an individual refresh, "aws" and "cloudwatch" construct the extractor directly, without the
  // facade. It gets only the keys and the region; the role ARNs that the full refresh passes are
  // not used here.
  if (individual && (source == "aws" || source == "cloudwatch")) {
    using W = AWSCloudWatchMetadataExtractor;
    const std::string region = text_of(entry, "region", "us-east-1");
    log.info("🔧 Initializing AWS extractor for region: " + region);
    auto extractor = std::make_unique<W>(request_id, source + "-connector", text_of(entry, "aws_access_key"),
                                         text_of(entry, "aws_secret_key"), region);
    return announced(std::move(extractor), "AWS",
                     uncounted(step<W>("extract_ec2", "EC2", [](W& e) { return e.extract_ec2(); })));
  }
  // GCP and GKE have a plan only in an individual refresh, built from the entry's project id and
  // service account JSON.
  if (individual && (source == "gcp" || source == "gke")) {
    using G = GCPConnectorMetadataExtractor;
    auto extractor = std::make_unique<G>(request_id, source + "-connector", text_of(entry, "project_id"),
                                         text_of(entry, "service_account_json"));
    return announced(std::move(extractor), "GCP",
                     step<G>("extract_gke_clusters", "GKE clusters", [](G& e) { return e.extract_gke_clusters(); }));
  }
  // Any other source yields nothing, including "cloudwatch", "gcp" and "gke" in a full refresh;
  // the caller reports these as not implemented.
  return std::nullopt;
}

}  // namespace morvane::worker::refresh
