#include "core/framework/source_facade.h"

#include <exception>

#include "core/framework/resolved_task.h"
#include "families/api/api_source_manager.h"
#include "families/azure/azure_source_manager.h"
#include "families/bash/bash_source_manager.h"
#include "families/gcp/big_query_source_manager.h"
#include "families/gcp/gcm_source_manager.h"
#include "families/sql/clickhouse_source_manager.h"
#include "families/aws/cloudwatch_source_manager.h"
#include "families/datadog/datadog_source_manager.h"
#include "families/documentation/documentation_source_manager.h"
#include "families/aws/eks_source_manager.h"
#include "families/elastic/elastic_search_source_manager.h"
#include "families/github/github_source_manager.h"
#include "families/gcp/gke_source_manager.h"
#include "families/grafana/grafana_loki_source_manager.h"
#include "families/grafana/grafana_source_manager.h"
#include "families/kubernetes/kubernetes_source_manager.h"
#include "families/metabase/metabase_source_manager.h"
#include "families/grafana/mimir_source_manager.h"
#include "families/mongodb/mongodb_source_manager.h"
#include "families/elastic/open_search_source_manager.h"
#include "families/sql/postgres_source_manager.h"
#include "families/posthog/posthog_source_manager.h"
#include "families/sentry/sentry_source_manager.h"
#include "families/signoz/signoz_source_manager.h"
#include "families/sql/sql_database_connection_source_manager.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using ManagerFactory = std::shared_ptr<const SourceManager> (*)();

template <class Manager>
std::shared_ptr<const SourceManager> make() {
  return std::make_shared<const Manager>();
}

struct KindEntry {
  Source source;
  //! Null while the kind's family is not built: the kind stays unregistered.
  ManagerFactory make_manager;
};

// The kinds with a manager, in the order of registration. A family that is
// built puts its factory (make<ItsSourceManager>) on its line.
constexpr KindEntry kKinds[] = {
    {Source::CLOUDWATCH, make<CloudwatchSourceManager>},
    {Source::EKS, make<EksSourceManager>},
    {Source::DATADOG, make<DatadogSourceManager>},
    {Source::DATADOG_OAUTH, make<DatadogOauthSourceManager>},
    {Source::NEW_RELIC, nullptr},
    {Source::GRAFANA, make<GrafanaSourceManager>},
    {Source::GRAFANA_MIMIR, make<MimirSourceManager>},
    {Source::AZURE, make<AzureSourceManager>},
    {Source::GKE, make<GkeSourceManager>},
    {Source::GCM, make<GcmSourceManager>},
    {Source::GRAFANA_LOKI, make<GrafanaLokiSourceManager>},
    {Source::POSTGRES, make<PostgresSourceManager>},
    {Source::CLICKHOUSE, make<ClickhouseSourceManager>},
    {Source::SQL_DATABASE_CONNECTION, make<SqlDatabaseConnectionSourceManager>},
    {Source::ELASTIC_SEARCH, make<ElasticSearchSourceManager>},
    {Source::BIG_QUERY, make<BigQuerySourceManager>},
    {Source::MONGODB, make<MongoDBSourceManager>},
    {Source::OPEN_SEARCH, make<OpenSearchSourceManager>},
    {Source::API, make<ApiSourceManager>},
    {Source::BASH, make<BashSourceManager>},
    {Source::KUBERNETES, make<KubernetesSourceManager>},
    {Source::SMTP, nullptr},
    {Source::SLACK, nullptr},
    {Source::DOCUMENTATION, make<DocumentationSourceManager>},
    {Source::ROOTLY, nullptr},
    {Source::ZENDUTY, nullptr},
    {Source::GITHUB, make<GithubSourceManager>},
    {Source::ARGOCD, nullptr},
    {Source::JIRA_CLOUD, nullptr},
    {Source::JENKINS, nullptr},
    {Source::POSTHOG, make<PosthogSourceManager>},
    {Source::SIGNOZ, make<SignozSourceManager>},
    {Source::SENTRY, make<SentrySourceManager>},
    {Source::GITHUB_ACTIONS, make<GithubActionsSourceManager>},
    {Source::CORALOGIX, nullptr},
    {Source::RENDER, nullptr},
    {Source::VICTORIA_LOGS, nullptr},
    {Source::METABASE, make<MetabaseSourceManager>},
};

std::string no_executor_text(Source source) {
  return "No executor found for source: " + std::to_string(static_cast<int>(source));
}

}  // namespace

void SourceFacade::register_manager(Source source, std::shared_ptr<const SourceManager> manager) {
  for (auto& [registered, existing] : map_) {
    if (registered == source) {
      existing = std::move(manager);
      return;
    }
  }
  map_.emplace_back(source, std::move(manager));
}

const SourceManager& SourceFacade::get_source_manager(Source source) const {
  for (const auto& [registered, manager] : map_) {
    if (registered == source && manager != nullptr) return *manager;
  }
  throw ToolkitError(no_executor_text(source));
}

TaskOutcome SourceFacade::execute_task(const TimeRange& time_range, const Json& global_variable_set,
                                       const PlaybookTask& task, const OrderedJson* loaded_connections) const {
  const SourceManager& manager = get_source_manager(task.source());
  try {
    return manager.execute_task(time_range, global_variable_set, task, loaded_connections);
  } catch (const std::exception& error) {
    log_error(std::string("Error while executing task: ") + error.what());
    PlaybookTaskResult failed;
    failed.mutable_error()->set_value(error.what());
    return TaskOutcome::one(std::move(failed));
  }
}

ConnectionTestOutcome SourceFacade::test_source_connection(const Connector& connector) const {
  const SourceManager* manager = nullptr;
  try {
    manager = &get_source_manager(connector.type());
  } catch (const ToolkitError& error) {
    return {false, error.what()};
  }
  try {
    return manager->test_connector(connector);
  } catch (const std::exception& error) {
    log_error(std::string("Error while testing source connection: ") + error.what());
    return {false, error.what()};
  }
}

const google::protobuf::Message* SourceFacade::get_task_types(Source connector_type) const {
  return get_source_manager(connector_type).task_proto;
}

bool SourceFacade::check_required_connector_keys(const Connector& connector) const {
  return get_source_manager(connector.type()).check_required_connector_keys(connector);
}

std::vector<std::vector<std::string>> SourceFacade::get_required_connector_key_types(Source connector_type) const {
  return get_source_manager(connector_type).get_required_connector_key_types();
}

std::map<std::string, std::string> SourceFacade::get_connector_keys_display_name_map(Source connector_type) const {
  return get_source_manager(connector_type).get_connector_keys_display_name_map();
}

ConnectorTypeDetails SourceFacade::get_connector_type_details(Source connector_type) const {
  return get_source_manager(connector_type).get_connector_type_details();
}

std::vector<std::vector<std::string>> SourceFacade::get_connector_required_keys(Source connector_type) const {
  return get_source_manager(connector_type).get_connector_required_keys();
}

std::vector<std::string> SourceFacade::get_connector_masked_keys(Source connector_type) const {
  return get_source_manager(connector_type).get_connector_masked_keys();
}

std::vector<Source> SourceFacade::get_all_available_connector_integrations() const {
  std::vector<Source> kinds;
  for (const auto& [registered, manager] : map_) kinds.push_back(registered);
  return kinds;
}

const SourceFacade& source_facade() {
  static const SourceFacade facade = [] {
    SourceFacade built;
    for (const auto& kind : kKinds) {
      if (kind.make_manager != nullptr) built.register_manager(kind.source, kind.make_manager());
    }
    return built;
  }();
  return facade;
}

}  // namespace morvane::toolkit
