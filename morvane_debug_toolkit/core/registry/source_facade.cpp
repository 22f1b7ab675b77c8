/*
 * Holds the process-wide table from each source to its manager. It routes task runs, connection
 * tests and connector metadata queries to the manager of the right source. source_facade builds
 * the table once, registering each built kind's manager in kManagerOrder and then the remaining
 * built kinds. Lookups scan map_ in registration order, and a missing or null manager throws "No
 * executor found for source: <number>".
 */
#include "core/framework/source_facade.h"

#include <exception>

#include "core/framework/resolved_task.h"
#include "core/registry/built_families.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// The kinds in the order of registration, those whose family is not built
// among them; a built kind missing here registers after them.
constexpr Source kManagerOrder[] = {
    Source::CLOUDWATCH, Source::EKS, Source::DATADOG, Source::DATADOG_OAUTH, Source::NEW_RELIC, Source::GRAFANA,
    Source::GRAFANA_MIMIR, Source::AZURE, Source::GKE, Source::GCM, Source::GRAFANA_LOKI, Source::POSTGRES,
    Source::CLICKHOUSE, Source::SQL_DATABASE_CONNECTION, Source::ELASTIC_SEARCH, Source::BIG_QUERY, Source::MONGODB,
    Source::OPEN_SEARCH, Source::API, Source::BASH, Source::KUBERNETES, Source::SMTP, Source::SLACK,
    Source::MS_TEAMS,
    Source::DOCUMENTATION, Source::ROOTLY, Source::ZENDUTY, Source::GITHUB, Source::ARGOCD, Source::JIRA_CLOUD,
    Source::JENKINS, Source::POSTHOG, Source::SIGNOZ, Source::SENTRY, Source::GITHUB_ACTIONS, Source::CORALOGIX,
    Source::RENDER, Source::VICTORIA_LOGS, Source::METABASE,
};

std::string no_executor_text(Source source) {
  return "No executor found for source: " + std::to_string(static_cast<int>(source));
}

}  // namespace

// A source already present keeps its place and takes the new manager, so a later kind with the
// same source replaces an earlier one. Otherwise the pair is appended.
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
    // A registered null manager counts as missing.
    if (registered == source && manager != nullptr) return *manager;
  }
  throw ToolkitError(no_executor_text(source));
}

TaskOutcome SourceFacade::execute_task(const TimeRange& time_range, const Json& global_variable_set,
                                       const PlaybookTask& task, const OrderedJson* loaded_connections) const {
  // The lookup sits outside the try, so an unknown source throws to the caller instead of becoming
  // an error result.
  const SourceManager& manager = get_source_manager(task.source());
  try {
    return manager.execute_task(time_range, global_variable_set, task, loaded_connections);
  } catch (const std::exception& error) {
    // Any std::exception from the manager is logged and turned into a single result that carries
    // the message as its error.
    log_error(std::string("Error while executing task: ") + error.what());
    PlaybookTaskResult failed;
    failed.mutable_error()->set_value(error.what());
    return TaskOutcome::one(std::move(failed));
  }
}

ConnectionTestOutcome SourceFacade::test_source_connection(const Connector& connector) const {
  const SourceManager* manager = nullptr;
  // Unlike execute_task, a missing manager here becomes a failed outcome carrying the lookup's
  // message.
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
  // Lists every registered source in registration order, including any whose manager is null.
  for (const auto& [registered, manager] : map_) kinds.push_back(registered);
  return kinds;
}

const SourceFacade& source_facade() {
  static const SourceFacade facade = [] {
    SourceFacade built;
    for (const FamilyKind* kind : built_family_kinds_in(kManagerOrder)) {
      // Kinds without a manager factory are not registered, so their source stays unknown to every
      // lookup.
      if (kind->make_manager != nullptr) built.register_manager(kind->source, kind->make_manager());
    }
    return built;
  }();
  return facade;
}

}  // namespace morvane::toolkit
