/*
 * Runs the MongoDB family's one task, a find whose documents come back as LOGS rows. The
 * constructor registers the task with its form defaults and the connector's connection-string
 * form. execute_mongo_query checks the task, parses the filters, projection and sort texts, builds
 * a MongoDBProcessor from the connector's credentials and turns each returned document into a row.
 * processor_for serves both that path and get_connector_processor, so both read the same
 * connection_string key.
 */
#include "families/mongodb/mongodb_source_manager.h"

#include "common/http/client.h"
#include "common/text.h"
#include "families/mongodb/mongodb_processor.h"
#include "core/framework/store_text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::MONGODB;

// A connector whose credentials lack connection_string still gets a processor, built with an empty
// string; only a missing credentials dict throws here.
std::unique_ptr<MongoDBProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the MongoDB connector");
  return std::make_unique<MongoDBProcessor>(arguments->value("connection_string", ""));
}

//! `text` parsed as JSON; `empty` when blank.
Json json_field(const std::string& text, const Json& empty, const char* what) {
  // Blank text takes the caller's default, an object for both filters and projection; a parse
  // failure names the field, as in "filters must be JSON: ...".
  if (is_blank(text)) return empty;
  auto parsed = http::parse_json(text, 64);
  if (!parsed) throw ToolkitError(std::string(what) + " must be JSON: " + parsed.error());
  return std::move(*parsed);
}

}  // namespace

// Form defaults: filters {}, projection null (every field), sort [] (none), limit 10 and the
// processor's default time-out in seconds.
MongoDBSourceManager::MongoDBSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &MongoDBTask::default_instance();
  task_type_callable_map[MongoDBTask::DATA_FETCH] = TaskTypeEntry{
      bind(this, &MongoDBSourceManager::execute_mongo_query),
      {protos::MONGODB_DATABASE},
      PlaybookTaskResultType::LOGS,
      "Query a MongoDB Database",
      "Database",
      std::vector<protos::FormField>{
          form_field("database", "Database", STRING), form_field("collection", "Collection", STRING),
          with_default(form_field("filters", "Filters", STRING, true), "{}"),
          with_default(form_field("projection", "Projection", STRING, true), "null"),
          with_default(form_field("order_by_field", "Sort Order", STRING, true), "[]"),
          with_default(form_field("limit", "Limit", LONG, true), int64_t{10}),
          with_default(form_field("timeout", "Timeout (in seconds)", LONG, true),
                       MongoDBProcessor::kDefaultTimeoutSeconds)}};

  FormConfig config;
  config.name = "MongoDB Connection String";
  config.description = "Connect to MongoDB with a connection string.";
  config.form_fields = {
      {"MONGODB_CONNECTION_STRING", sensitive(form_field("connection_string", "Connection String URI", STRING))}};
  connector_form_configs = {config};
  connector_type_details = {"MONGODB", std::string(DATABASES)};
}

std::unique_ptr<Processor> MongoDBSourceManager::get_connector_processor(const Connector& connector,
                                                                         const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome MongoDBSourceManager::execute_mongo_query(const TimeRange& /*time_range*/,
                                                      const MongoDBTask& mongodb_task,
                                                      const Connector* mongodb_connector) const {
  // These checks run before the try, so their errors reach the caller without the "Error while
  // executing MongoDB task: " prefix.
  if (mongodb_connector == nullptr) throw ToolkitError(missing_connector_text("MongoDB"));
  const auto& task = mongodb_task.data_fetch();
  const std::string database = task.database().value();
  const std::string collection = task.collection().value();
  if (database.empty() || collection.empty()) {
    throw ToolkitError("Task execution Failed:: Database and Collection are required");
  }
  const std::string filters_text = task.filters().value();
  // A time-out of zero or less falls back to the default: 0 and -5 both become 120 seconds.
  const int64_t timeout =
      task.timeout().value() > 0 ? task.timeout().value() : MongoDBProcessor::kDefaultTimeoutSeconds;
  try {
    const Json filters = json_field(filters_text, Json::object(), "filters");
    const std::string projection_text(trim(task.projection().value()));
    // Only the exact text null, after trimming, asks for every field as a JSON null; a blank
    // projection becomes {} instead.
    const Json projection = projection_text == "null" ? Json() : json_field(projection_text, Json::object(), "projection");
    // A malformed sort literal throws ToolkitError here, before any processor exists, and the
    // generic catch below re-wraps it.
    const MongoSort sort = parse_sort_literal(task.order_by_field().value());
    auto processor = processor_for(*mongodb_connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Database -> {}, Collection -> {}, Filters -> {}",
        {"MongoDB", account_text(*mongodb_connector), database, collection, filters_text});
    const auto documents =
        processor->get_query_result(database, collection, filters, projection, sort, task.limit().value(), timeout);
    TableSpec table;
    // raw_query shows the filters exactly as typed, not the parsed JSON.
    table.raw_query = "Execute ```" + filters_text + "```";
    for (const auto& document : documents) {
      Row row;
      // Each top-level key becomes one cell, with nested values rendered by store_value_text, so
      // rows of different documents may hold different keys.
      for (const auto& [key, value] : document.items()) row.push_back({key, store_value_text(value), std::nullopt});
      table.rows.push_back(std::move(row));
    }
    // total_count is the number of documents returned, not of matches: with limit 10 it is at most
    // 10.
    table.total_count = table.rows.size();
    return TaskOutcome::one(logs_result(kSource, table));
  } catch (const MongoTimeout&) {
    throw ToolkitError("Timeout error while executing MongoDB task: Function 'execute_mongo_query' exceeded the "
                       "timeout of " + std::to_string(timeout) + " seconds");
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing MongoDB task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
