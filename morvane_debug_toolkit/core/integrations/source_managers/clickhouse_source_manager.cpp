/*
 * Runs SQL queries against ClickHouse for playbook tasks and describes the connector's form. The
 * constructor registers the single SQL_QUERY task type and the connection form. Both
 * execute_sql_query and get_connector_processor build a ClickhouseDBProcessor through
 * processor_for from the connector's stored keys, each naming its own database. A query answer
 * comes back as column names plus value rows, which are zipped into a table result. Failures come
 * out as ToolkitError with a Clickhouse prefix.
 */
#include "core/integrations/source_managers/clickhouse_source_manager.h"

#include "common/text.h"
#include "core/integrations/source_api_processors/clickhouse_db_processor.h"
#include "core/integrations/source_managers/grafana/manager_support.h"
#include "core/integrations/source_api_processors/store_text.h"
#include "core/integrations/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::CLICKHOUSE;

// Reads interface, host, port, user and password from the credentials dict made of the connector's
// keys. A missing key becomes an empty string, and getting no dict at all throws.
std::unique_ptr<ClickhouseDBProcessor> processor_for(const Connector& connector,
                                                     std::optional<std::string> database) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Clickhouse connector");
  return std::make_unique<ClickhouseDBProcessor>(arguments->value("interface", ""), arguments->value("host", ""),
                                                 arguments->value("port", ""), arguments->value("user", ""),
                                                 arguments->value("password", ""), std::move(database));
}

}  // namespace

ClickhouseSourceManager::ClickhouseSourceManager() {
  using grafana::sensitive;
  using grafana::with_default;
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &SqlDataFetchTask::default_instance();
  auto database = form_field("database", "Database", STRING);
  database.set_form_field_type(protos::TYPING_DROPDOWN_FT);
  auto query = form_field("query", "Query", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  // The timeout field shows kDefaultTimeoutSeconds as its default, the same value
  // execute_sql_query falls back to when the task's timeout is not positive.
  task_type_callable_map[SqlDataFetchTask::SQL_QUERY] = TaskTypeEntry{
      bind(this, &ClickhouseSourceManager::execute_sql_query),
      {protos::CLICKHOUSE_DATABASE},
      PlaybookTaskResultType::TABLE,
      "Query a Clickhouse Database",
      "Database",
      std::vector<protos::FormField>{
          database, query,
          with_default(form_field("timeout", "Timeout (in seconds)", LONG, true),
                       ClickhouseDBProcessor::kDefaultTimeoutSeconds)}};

  FormConfig config;
  config.name = "ClickHouse Connection Details";
  config.description = "Connect to ClickHouse over its HTTP interface.";
  config.form_fields = {
      {"CLICKHOUSE_INTERFACE", with_default(form_field("interface", "Interface", STRING, false,
                                                       "http (default) or https"),
                                            "http")},
      {"CLICKHOUSE_HOST", form_field("host", "Host", STRING)},
      {"CLICKHOUSE_PORT", form_field("port", "Port", STRING)},
      {"CLICKHOUSE_USER", form_field("user", "User", STRING)},
      {"CLICKHOUSE_PASSWORD", sensitive(form_field("password", "Password", STRING, true))},
  };
  connector_form_configs = {config};
  connector_type_details = {"CLICKHOUSE", std::string(DATABASES)};
}

std::unique_ptr<Processor> ClickhouseSourceManager::get_connector_processor(const Connector& connector,
                                                                            const Json& options) const {
  // Only a string under "database" is taken; a non-object options value, or any other type under
  // that key, leaves the processor without a database.
  std::optional<std::string> database;
  if (options.is_object() && options.contains("database") && options["database"].is_string()) {
    database = options["database"].get<std::string>();
  }
  return processor_for(connector, std::move(database));
}

TaskOutcome ClickhouseSourceManager::execute_sql_query(const TimeRange& /*time_range*/,
                                                       const SqlDataFetchTask& clickhouse_task,
                                                       const Connector* clickhouse_connector) const {
  if (clickhouse_connector == nullptr) throw ToolkitError(missing_connector_text("Clickhouse"));
  const auto& task = clickhouse_task.sql_query();
  // Trimming comes first so a semicolon followed by whitespace is still seen. Only one semicolon
  // is removed, so "SELECT 1;;" is sent as "SELECT 1;".
  std::string query(trim(task.query().value()));
  if (!query.empty() && query.back() == ';') query.pop_back();
  const std::string database = task.database().value();
  // A zero or negative timeout, including an unset one, means kDefaultTimeoutSeconds.
  const int64_t timeout =
      task.timeout().value() > 0 ? task.timeout().value() : ClickhouseDBProcessor::kDefaultTimeoutSeconds;
  try {
    // A fresh processor is built for each task with the task's own database, not through the
    // options route of get_connector_processor.
    auto processor = processor_for(*clickhouse_connector, database);
    const ClickhouseResult answer = processor->get_query_result(query, timeout);
    TableSpec table;
    table.raw_query = "Execute ```" + query + "``` on " + database;
    if (task.has_limit()) table.limit = task.limit().value();
    if (task.has_offset()) table.offset = task.offset().value();
    for (const auto& values : answer.rows) {
      Row row;
      // Values are paired with column names by position. Values beyond the last column name are
      // dropped, and a short row yields fewer cells.
      for (size_t i = 0; i < values.size() && i < answer.column_names.size(); ++i) {
        row.push_back({answer.column_names[i], store_value_text(values[i]), std::nullopt});
      }
      table.rows.push_back(std::move(row));
    }
    // The count is the number of rows the query returned; limit and offset are only recorded on
    // the table spec.
    table.total_count = table.rows.size();
    return TaskOutcome::one(table_result(kSource, table));
  } catch (const ClickhouseTimeout& error) {
    throw ToolkitError(std::string("Timeout error while executing Clickhouse task: ") + error.what());
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Clickhouse task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
