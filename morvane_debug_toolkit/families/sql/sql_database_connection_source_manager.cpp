/*
 * Registers a source configured by a single sensitive connection-string field.
 * sql_connection_processor_for builds a DBConnectionStringProcessor from that string for both the
 * connector processor and SQL_QUERY tasks. execute_sql_query runs the task's query with the task's
 * timeout and returns its rows as one table. Timeouts and other failures are rethrown as
 * ToolkitErrors with separate messages.
 */
#include "families/sql/sql_database_connection_source_manager.h"

#include "families/sql/db_connection_string_processor.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSqlConnectionSource = protos::SQL_DATABASE_CONNECTION;

std::unique_ptr<DBConnectionStringProcessor> sql_connection_processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the SQL Database connector");
  // A missing connection_string reaches the processor as an empty string.
  return std::make_unique<DBConnectionStringProcessor>(arguments->value("connection_string", ""));
}

}  // namespace

SqlDatabaseConnectionSourceManager::SqlDatabaseConnectionSourceManager() {
  using protos::STRING;
  source = kSqlConnectionSource;
  task_proto = &sql::SqlDataFetch::default_instance();
  task_type_callable_map[sql::SqlDataFetch::SQL_QUERY] =
      sql::query_task_entry(bind(this, &SqlDatabaseConnectionSourceManager::execute_sql_query),
                            protos::SQL_DATABASE_TABLE, "Query any SQL Database", sql::DatabaseField::none);

  FormConfig config;
  config.name = "SQL Database Connection String Configuration";
  config.form_fields = {
      {"SQL_DATABASE_CONNECTION_STRING_URI",
       sensitive(form_field("connection_string", "Connection String URI", STRING))},
  };
  connector_form_configs = {config};
  connector_type_details = {"SQL DATABASE CONNECTION", std::string(DATABASES)};
}

std::unique_ptr<Processor> SqlDatabaseConnectionSourceManager::get_connector_processor(const Connector& connector,
                                                                                       const Json& /*options*/) const {
  return sql_connection_processor_for(connector);
}

TaskOutcome SqlDatabaseConnectionSourceManager::execute_sql_query(const TimeRange& /*time_range*/,
                                                                  const sql::SqlDataFetch& sql_task,
                                                                  const Connector* sql_connector) const {
  // Checked outside the try, so the missing-connector message is not wrapped.
  if (sql_connector == nullptr) throw ToolkitError(missing_connector_text("SQL Database"));
  const sql::SqlQueryTask task = sql::read_sql_query_task(sql_task);
  try {
    auto processor = sql_connection_processor_for(*sql_connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> "
        "{}",
        {"SQL Database", account_text(*sql_connector), task.query});
    const sql::QueryResult result = processor->get_query_result(task.query, task.timeout_seconds);
    // The label names task.database as read from the task, with no fallback to the connection
    // string.
    return TaskOutcome::one(sql::table_of(kSqlConnectionSource, "Execute " + task.query + " on " + task.database, task, result));
  } catch (const sql::QueryTimeout& timeout) {
    throw ToolkitError("Timeout error while executing Sql Database task: " + std::string(timeout.what()));
  } catch (const std::exception& failure) {
    throw ToolkitError("Error while executing Sql Database task: " + std::string(failure.what()));
  }
}

}  // namespace morvane::toolkit
