/*
 * Registers PostgreSQL as a source with one SQL_QUERY task and a connection form of host, user,
 * password, port and database. postgres_processor_for builds a processor from the connector's
 * credentials, and an options "database" overrides the connector's. run_query holds the steps
 * shared by both query paths: it checks the connector, picks the task's database or else the
 * connector's POSTGRES_DATABASE key, builds the processor, logs the request, fills QueryOptions
 * and calls the shape callback. run_sql_query shapes the result into a TaskOutcome.
 * run_sql_query_json streams rows under a byte cap into ordered JSON.
 */
#include "families/sql/postgres_source_manager.h"

#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kPostgresSource = protos::POSTGRES;
constexpr std::string_view kFamilyWord = "Postgres";

// Only a string "database" in options replaces the credential's database. The port falls back to
// "5432" when absent.
std::unique_ptr<PostgresDBProcessor> postgres_processor_for(const Connector& connector, const Json& options) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Postgres connector");
  std::string database = arguments->value("database", "");
  if (options.is_object() && options.contains("database") && options["database"].is_string()) {
    database = options["database"].get<std::string>();
  }
  return std::make_unique<PostgresDBProcessor>(arguments->value("host", ""), arguments->value("user", ""),
                                               arguments->value("password", ""), std::move(database),
                                               arguments->value("port", "5432"));
}

// Scans every key, so when several POSTGRES_DATABASE keys exist, the last one wins. The result is
// empty when there is none.
std::string connector_database(const Connector& connector) {
  std::string database;
  for (const auto& key : connector.keys()) {
    if (key.key_type() == protos::POSTGRES_DATABASE) database = key.key().value();
  }
  return database;
}

// The steps of a SQL_QUERY task around `shape`, which runs the query on the
// processor and keeps its answer: the task read, the database chosen, the
// downstream-request line, and every failure as "Error while executing
// Postgres task: ...".
template <class Shape>
void run_query(const sql::SqlDataFetch& postgres_task, const Connector* postgres_connector, bool read_only,
               Shape&& shape, std::optional<PostgresDBProcessor::QueryOptions::UseCheck> use_check = std::nullopt) {
  // These checks sit outside the try, so their messages escape without the "Error while executing
  // Postgres task" prefix.
  if (postgres_connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  const sql::SqlQueryTask task = sql::read_sql_query_task(postgres_task);
  const std::string database = task.database.empty() ? connector_database(*postgres_connector) : task.database;
  if (database.empty()) throw ToolkitError("Task execution Failed:: No Postgres database found");
  try {
    // The chosen database travels through options, taking the same override path as
    // get_connector_processor.
    auto processor = postgres_processor_for(*postgres_connector, Json{{"database", database}});
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, "
        "Account -> {}, Query -> {}",
        {std::string(kFamilyWord), account_text(*postgres_connector), task.query});
    PostgresDBProcessor::QueryOptions options;
    options.timeout_seconds = task.timeout_seconds;
    options.read_only = read_only;
    // Only run_sql_query_json passes a use_check; the TaskOutcome path leaves it empty.
    options.use_check = std::move(use_check);
    // The label passed on reads, for example, "Execute SELECT 1 on sales".
    shape(*processor, task, options, "Execute " + task.query + " on " + database);
  } catch (const sql::NeedsApproval&) {
    throw;
  } catch (const std::exception& failure) {
    throw ToolkitError("Error while executing Postgres task: " + std::string(failure.what()));
  }
}

}  // namespace

PostgresSourceManager::PostgresSourceManager() {
  using protos::STRING;
  source = kPostgresSource;
  task_proto = &sql::SqlDataFetch::default_instance();
  // The task entry is tied to POSTGRES_TABLE models and takes the database as a text field.
  task_type_callable_map[sql::SqlDataFetch::SQL_QUERY] = sql::query_task_entry(
      bind(this, &PostgresSourceManager::execute_sql_query), protos::POSTGRES_TABLE, "Query a Postgres Database",
      sql::DatabaseField::text);

  FormConfig config;
  config.name = "PostgreSQL Connection";
  config.form_fields = {
      {"POSTGRES_HOST", form_field("host", "Host", STRING)},
      {"POSTGRES_USER", form_field("user", "DB User", STRING)},
      {"POSTGRES_PASSWORD", sensitive(form_field("password", "Password", STRING))},
      {"POSTGRES_PORT", with_default(form_field("port", "Port", STRING), "5432")},
      {"POSTGRES_DATABASE", form_field("database", "Database", STRING)},
  };
  connector_form_configs = {config};
  connector_type_details = {"POSTGRES", std::string(DATABASES)};
}

std::unique_ptr<Processor> PostgresSourceManager::get_connector_processor(const Connector& connector,
                                                                          const Json& options) const {
  return postgres_processor_for(connector, options);
}

TaskOutcome PostgresSourceManager::execute_sql_query(const TimeRange& /*time_range*/,
                                                     const sql::SqlDataFetch& postgres_task,
                                                     const Connector* postgres_connector) const {
  // The task path always runs with read_only false.
  return run_sql_query(postgres_task, postgres_connector, false);
}

TaskOutcome PostgresSourceManager::run_sql_query(const sql::SqlDataFetch& postgres_task,
                                                 const Connector* postgres_connector, bool read_only) const {
  TaskOutcome outcome;
  run_query(postgres_task, postgres_connector, read_only,
            [&](PostgresDBProcessor& processor, const sql::SqlQueryTask& task,
                const PostgresDBProcessor::QueryOptions& options, std::string raw_query) {
              // The whole result is read into memory before it is shaped into a table.
              const sql::QueryResult result = processor.get_query_result(task.query, options);
              outcome = TaskOutcome::one(sql::table_of(kPostgresSource, std::move(raw_query), task, result));
            });
  return outcome;
}

OrderedJson PostgresSourceManager::run_sql_query_json(
    const sql::SqlDataFetch& postgres_task, const Connector* postgres_connector, bool read_only,
    std::optional<PostgresDBProcessor::QueryOptions::UseCheck> use_check) const {
  OrderedJson shaped;
  run_query(postgres_task, postgres_connector, read_only,
            [&](PostgresDBProcessor& processor, const sql::SqlQueryTask& task,
                const PostgresDBProcessor::QueryOptions& options, std::string raw_query) {
              // The sink stops collecting at options.byte_cap and records that it was cut.
              sql::TableRowsSink rows(options.byte_cap);
              processor.read_query(task.query, options, rows);
              // An answer for the model is whole or none: a cut one would
              // read as all there is.
              if (rows.truncated()) throw ToolkitError(sql::result_too_large_text(options.byte_cap, rows.row_count()));
              shaped = sql::table_json(kPostgresSource, std::move(raw_query), task, rows);
            },
            std::move(use_check));
  return shaped;
}

}  // namespace morvane::toolkit
