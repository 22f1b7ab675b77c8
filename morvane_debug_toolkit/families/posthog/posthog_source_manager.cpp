#include "families/posthog/posthog_source_manager.h"

#include <cstddef>

#include "common/text.h"
#include "core/framework/answer_items.h"
#include "core/framework/task_results.h"
#include "families/posthog/posthog_api_processor.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::POSTHOG;

std::unique_ptr<PosthogApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the PostHog connector");
  return std::make_unique<PosthogApiProcessor>(arguments->value("posthog_host", ""),
                                               arguments->value("personal_api_key", ""),
                                               arguments->value("project_id", ""));
}

std::string cell_text(const Json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

//! `object`'s member `key`, null when there is none.
const Json& member_of(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

}  // namespace

PosthogSourceManager::PosthogSourceManager(HogqlBounds bounds) : bounds_(bounds) {
  using protos::STRING;
  source = kSource;
  task_proto = &PosthogTask::default_instance();
  auto query = form_field("query", "HogQL Query", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  task_type_callable_map[PosthogTask::HOGQL_QUERY] =
      TaskTypeEntry{bind(this, &PosthogSourceManager::execute_hogql_query),
                    {protos::POSTHOG_PROPERTY},
                    PlaybookTaskResultType::TABLE,
                    "Execute HogQL Query to get events",
                    "Events",
                    std::vector<protos::FormField>{query}};

  FormConfig config;
  config.name = "PostHog Connection";
  config.description = "Connect to PostHog with a personal API key.";
  config.form_fields = {
      {"POSTHOG_API_KEY", sensitive(form_field("personal_api_key", "Personal API Key", STRING))},
      {"POSTHOG_APP_HOST", form_field("posthog_host", "App Host", STRING)},
      {"POSTHOG_PROJECT_ID", form_field("project_id", "Project ID", STRING)},
  };
  connector_form_configs = {config};
  connector_type_details = {"POSTHOG", std::string(ANALYTICS)};
}

std::unique_ptr<Processor> PosthogSourceManager::get_connector_processor(const Connector& connector,
                                                                         const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome PosthogSourceManager::execute_hogql_query(const TimeRange& /*time_range*/,
                                                      const PosthogTask& posthog_task,
                                                      const Connector* posthog_connector) const {
  if (posthog_connector == nullptr) throw ToolkitError(missing_connector_text("PostHog"));
  const std::string query(trim(posthog_task.hogql_query().query().value()));
  if (query.empty()) return TaskOutcome::one(text_result(kSource, "No query provided for HogQL execution"));
  try {
    auto processor = processor_for(*posthog_connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}",
                           {"PostHog", account_text(*posthog_connector), query});
    AnswerItems answer = processor->execute_hogql_query(query, bounds_.most_rows);
    // PostHog's own words for a query it could not run are the result.
    const Json& error = member_of(answer.rest(), "error");
    if (error.is_string() && !error.get<std::string>().empty()) {
      return TaskOutcome::one(text_result(kSource, error.get<std::string>()));
    }
    if (answer.empty()) return TaskOutcome::one(text_result(kSource, "No results returned from HogQL query"));
    std::vector<std::string> columns;
    const Json& named = member_of(answer.rest(), "columns");
    if (named.is_array()) {
      for (const auto& column : named) columns.push_back(cell_text(column));
    }
    // Each row is written as text as it is read; the answer goes after the
    // last. The row that would pass the table's bounds ends it: the rows
    // after it are passed over.
    BoundedTableRows rows(bounds_);
    answer.for_each([&](const Json& values) {
      if (rows.full()) return;
      Row row;
      for (size_t i = 0; i < columns.size(); ++i) {
        const bool present = values.is_array() && i < values.size();
        row.push_back({columns[i], present ? cell_text(values[i]) : std::string(), std::nullopt});
      }
      rows.add(row);
    });
    TableSpec table;
    table.raw_query = query;
    table.total_count = rows.count();
    PlaybookTaskResult result = table_result(kSource, table);
    // A page with more rows than a result holds keeps its first ones and
    // says so, never as if they were all.
    rows.tell_cut(result, answer.listed(), "rows");
    // PostHog's own page of a query with more rows than it answers at once
    // says so: the rows are not all there are.
    if (const Json& more = member_of(answer.rest(), "hasMore"); more.is_boolean() && more.get<bool>()) {
      note_partial_answer(result, "PostHog's answer is partial: it has more rows than the " +
                                      std::to_string(answer.listed()) + " it returned (hasMore)");
    }
    return TaskOutcome::one(std::move(result), rows.take());
  } catch (const std::exception& error) {
    // A failure is the task's failure, never a result that reads like one.
    throw ToolkitError(std::string("Error while executing PostHog HogQL query: ") + error.what());
  }
}

}  // namespace morvane::toolkit
