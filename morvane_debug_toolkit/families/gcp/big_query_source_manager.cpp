/*
 * Registers BigQuery as a source family: one QUERY_TABLE task with a query and a limit field, and
 * a connector form asking for a project id and a service-account key. Each task run builds a new
 * BigQueryApiProcessor from the connector's credentials. It wraps the user's SQL in an outer
 * SELECT with a LIMIT and turns the returned rows into a TABLE result.
 */
#include "families/gcp/big_query_source_manager.h"

#include "common/text.h"
#include "families/gcp/big_query_api_processor.h"
#include "core/framework/store_text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kBigQuerySource = protos::BIG_QUERY;

// Reads project_id and service_account_json from the connector's credential dict. A key that is
// absent becomes an empty string, which the processor constructor then judges.
std::unique_ptr<BigQueryApiProcessor> big_query_processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the BigQuery connector");
  return std::make_unique<BigQueryApiProcessor>(arguments->value("project_id", ""),
                                                arguments->value("service_account_json", ""));
}

}  // namespace

BigQuerySourceManager::BigQuerySourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kBigQuerySource;
  task_proto = &BigQueryTask::default_instance();
  // The query is a multi-line form field. The limit field is required and defaults to
  // kDefaultLimit (1000).
  auto query = form_field("query", "SQL Query", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  task_type_callable_map[BigQueryTask::QUERY_TABLE] = TaskTypeEntry{
      bind(this, &BigQuerySourceManager::execute_query_table),
      {},
      PlaybookTaskResultType::TABLE,
      "Query Table from a BigQuery Dataset",
      "Tables",
      std::vector<protos::FormField>{query, with_default(form_field("limit", "Limit", LONG, true), kDefaultLimit)}};

  FormConfig config;
  config.name = "Google BigQuery Service Account Authentication";
  config.description = "Connect to BigQuery with a service account key.";
  auto key = form_field("service_account_json", "Service Account JSON", STRING);
  key.set_form_field_type(protos::MULTILINE_FT);
  // The service-account key field is marked sensitive; the project id field is not.
  config.form_fields = {{"BIG_QUERY_PROJECT_ID", form_field("project_id", "Project ID", STRING)},
                        {"BIG_QUERY_SERVICE_ACCOUNT_JSON", sensitive(key)}};
  connector_form_configs = {config};
  connector_type_details = {"BIG_QUERY", std::string(ANALYTICS)};
}

std::unique_ptr<Processor> BigQuerySourceManager::get_connector_processor(const Connector& connector,
                                                                          const Json& /*options*/) const {
  return big_query_processor_for(connector);
}

TaskOutcome BigQuerySourceManager::execute_query_table(const TimeRange& /*time_range*/,
                                                       const BigQueryTask& big_query_task,
                                                       const Connector* big_query_connector) const {
  // A null connector and an empty dataset or table throw before the try block, so they escape
  // without the "Error while executing BigQuery task" prefix.
  if (big_query_connector == nullptr) throw ToolkitError(missing_connector_text("BigQuery"));
  const auto& task = big_query_task.query_table();
  const std::string table_name = task.table().value();
  if (task.dataset().value().empty() || table_name.empty()) {
    throw ToolkitError("Task execution Failed:: No dataset or table found");
  }
  // A missing, zero or negative limit falls back to 1000.
  const int64_t limit = task.has_limit() && task.limit().value() > 0 ? task.limit().value() : kDefaultLimit;
  // Trailing semicolons and spaces are stripped because, inside the parentheses, they would break
  // the outer statement. For example, "SELECT x FROM t; " with limit 50 becomes "SELECT * FROM
  // (SELECT x FROM t) LIMIT 50".
  std::string inner(trim(task.query().value()));
  while (!inner.empty() && (inner.back() == ';' || inner.back() == ' ')) inner.pop_back();
  const std::string query = "SELECT * FROM (" + inner + ") LIMIT " + std::to_string(limit);
  try {
    auto processor = big_query_processor_for(*big_query_connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}",
                           {"BigQuery", account_text(*big_query_connector), query});
    // Runs with the processor's default 120 s timeout.
    const BigQueryRows answer = processor->query(query);
    // An empty result is a text result quoting the query, not an empty table.
    if (answer.rows.empty()) {
      return TaskOutcome::one(text_result(kBigQuerySource, "No data returned from Big Query for query: " + query));
    }
    TableSpec table;
    table.raw_query = "Execute ```" + query + "``` on table " + table_name;
    for (const auto& values : answer.rows) {
      Row row;
      // Each row gets one cell per column in schema order. A name missing from the row object is
      // stored as the text of null.
      for (const auto& name : answer.columns) row.push_back({name, store_value_text(values.value(name, Json())), std::nullopt});
      table.rows.push_back(std::move(row));
    }
    table.total_count = table.rows.size();
    return TaskOutcome::one(table_result(kBigQuerySource, table));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing BigQuery task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
