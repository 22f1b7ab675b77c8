#include "families/sql/clickhouse_source_manager.h"

#include "families/sql/clickhouse_db_processor.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kClickhouseSource = protos::CLICKHOUSE;

std::unique_ptr<ClickhouseDBProcessor> clickhouse_processor_for(const Connector& connector,
                                                     std::optional<std::string> database) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Clickhouse connector");
  return std::make_unique<ClickhouseDBProcessor>(arguments->value("interface", ""), arguments->value("host", ""),
                                                 arguments->value("port", ""), arguments->value("user", ""),
                                                 arguments->value("password", ""), std::move(database));
}

}  // namespace

ClickhouseSourceManager::ClickhouseSourceManager() {
  using protos::STRING;
  source = kClickhouseSource;
  task_proto = &SqlDataFetchTask::default_instance();
  task_type_callable_map[SqlDataFetchTask::SQL_QUERY] =
      sql::query_task_entry(bind(this, &ClickhouseSourceManager::execute_sql_query), protos::CLICKHOUSE_DATABASE,
                            "Query a Clickhouse Database", sql::DatabaseField::typing_dropdown);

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
  std::optional<std::string> database;
  if (options.is_object() && options.contains("database") && options["database"].is_string()) {
    database = options["database"].get<std::string>();
  }
  return clickhouse_processor_for(connector, std::move(database));
}

TaskOutcome ClickhouseSourceManager::execute_sql_query(const TimeRange& /*time_range*/,
                                                       const SqlDataFetchTask& clickhouse_task,
                                                       const Connector* clickhouse_connector) const {
  if (clickhouse_connector == nullptr) throw ToolkitError(missing_connector_text("Clickhouse"));
  const sql::SqlQueryTask task = sql::read_sql_query_task(clickhouse_task);
  try {
    auto processor = clickhouse_processor_for(*clickhouse_connector, task.database);
    const sql::QueryResult result = processor->get_query_result(task.query, task.timeout_seconds);
    return TaskOutcome::one(
        sql::table_of(kClickhouseSource, "Execute ```" + task.query + "``` on " + task.database, task, result));
  } catch (const sql::QueryTimeout& timeout) {
    throw ToolkitError("Timeout error while executing Clickhouse task: " + std::string(timeout.what()));
  } catch (const std::exception& failure) {
    throw ToolkitError("Error while executing Clickhouse task: " + std::string(failure.what()));
  }
}

}  // namespace morvane::toolkit
