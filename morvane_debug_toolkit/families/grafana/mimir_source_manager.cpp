/*
 * The Mimir manager registers one PromQL task type and two connector forms, with and without
 * SSL_VERIFY. A task builds a fresh processor from the connector's credentials, runs the
 * expression over the task window and each offset window at a fixed 300s step, and merges the
 * series. An empty merge becomes a TEXT result, and any exception is rethrown as ToolkitError with
 * a Mimir prefix.
 */
#include "families/grafana/mimir_source_manager.h"

#include "families/grafana/mimir_api_processor.h"
#include "families/grafana/manager_support.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"

namespace morvane::toolkit {

namespace {

using namespace grafana;
constexpr Source kMimirSource = protos::GRAFANA_MIMIR;
// The step is the same for every query and is also what the downstream log reports as Period.
constexpr const char* kStep = "300s";

// Missing credential entries fall back to an empty host, the "anonymous" tenant and "true" for
// ssl_verify, so a connector made from the form without SSL_VERIFY still checks certificates.
std::unique_ptr<MimirApiProcessor> mimir_processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Mimir connector");
  return std::make_unique<MimirApiProcessor>(arguments->value("mimir_host", ""),
                                             arguments->value("x_scope_org_id", "anonymous"),
                                             arguments->value("ssl_verify", "true"));
}

// The two forms differ only in the SSL_VERIFY field, which is appended after the host and tenant
// fields when `with_ssl_verify` is true.
FormConfig mimir_form(std::string name, std::string description, bool with_ssl_verify) {
  using protos::STRING;
  FormConfig config;
  config.name = std::move(name);
  config.description = std::move(description);
  config.form_fields = {
      {"MIMIR_HOST", form_field("mimir_host", "Mimir Host", STRING, false, "e.g. https://mimir.example.com")},
      {"X_SCOPE_ORG_ID", with_default(form_field("x_scope_org_id", "X-Scope-OrgID", STRING), "anonymous")},
  };
  if (with_ssl_verify) {
    config.form_fields.emplace_back("SSL_VERIFY", ssl_verify_field());
  }
  return config;
}

}  // namespace

MimirSourceManager::MimirSourceManager() {
  using protos::STRING;
  source = kMimirSource;
  task_proto = &PromQlTask::default_instance();
  task_type_callable_map[PromQlTask::PROMQL_METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &MimirSourceManager::execute_promql_metric_execution),
      {protos::GRAFANA_MIMIR_PROMQL},
      protos::playbooks::PlaybookTaskResultType::TIMESERIES,
      "Query any of your Prometheus Data Sources from Mimir",
      "Metrics",
      std::vector<protos::FormField>{form_field("promql_expression", "PromQL Expression", STRING)}};
  connector_form_configs = {
      mimir_form("Mimir Basic Configuration", "Connect to a Mimir server.", true),
      mimir_form("Mimir Configuration (No SSL Verify)", "Connect to a Mimir server without the SSL setting.", false),
  };
  connector_type_details = {"GRAFANA MIMIR", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> MimirSourceManager::get_connector_processor(const Connector& connector,
                                                                      const Json&) const {
  return mimir_processor_for(connector);
}

TaskOutcome MimirSourceManager::execute_promql_metric_execution(const TimeRange& time_range,
                                                               const PromQlTask& promql_task,
                                                               const Connector* mimir_connector) const {
  // This check sits outside the try, so its message is thrown as is, without the "Error while
  // executing Mimir task:" prefix.
  if (mimir_connector == nullptr) throw ToolkitError(missing_connector_text("Mimir"));
  try {
    const auto& task = promql_task.promql_metric_execution();
    const std::string expression = task.promql_expression().value();
    // The repeated proto field is copied into a vector because query_with_offsets takes the
    // offsets as a std::vector<uint32_t>.
    const std::vector<uint32_t> offsets(task.timeseries_offsets().begin(), task.timeseries_offsets().end());
    auto processor = mimir_processor_for(*mimir_connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Promql_Metric_Query -> {}, Start_Time -> {}, "
        "End_Time -> {}, Period -> {}",
        {"Mimir", account_text(*mimir_connector), expression, iso_utc(time_range.time_geq()),
         iso_utc(time_range.time_lt()), kStep});
    // query_with_offsets calls the lambda once for each window it derives from the task window and
    // the offsets. A nullopt answer adds no series, and the last argument is the text it uses for
    // an offset window with no data.
    auto series = query_with_offsets(
        time_range, offsets,
        [&](const TimeRange& window) {
          auto answer = processor->fetch_promql_metric_timeseries(expression, iso_utc(window.time_geq()),
                                                                  iso_utc(window.time_lt()), kStep);
          return answer ? matrix_series(*answer) : std::vector<Series>{};
        },
        "No data returned from Mimir for offset ");
    // Having no series at all is reported as a TEXT result rather than an exception.
    if (series.empty()) {
      return TaskOutcome::one(text_result(kMimirSource, "No data returned from Mimir for metric query: " + expression));
    }
    return TaskOutcome::one(timeseries_result(kMimirSource, expression, expression, series));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Mimir task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
