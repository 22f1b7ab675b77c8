/*
 * Registers the OpenSearch task types and connector forms, then runs each task through a processor
 * built from the connector's credentials. The constructor fills task_type_callable_map with three
 * kinds of entry: query logs, delete index, and one entry for each row of the cluster_reads table.
 * All the cluster-read entries share execute_cluster_read, which looks the task's type up again in
 * that same table to find its path and processor call. Each executor first requires a connector,
 * builds a fresh processor through processor_for and logs the downstream request. Failures inside
 * its try block are rethrown as a ToolkitError carrying an added message.
 */
#include "families/elastic/open_search_source_manager.h"

#include <functional>
#include <map>

#include "common/text.h"
#include "families/elastic/result_shapes.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using elastic_search::at;
constexpr Source kOpenSearchSource = protos::OPEN_SEARCH;
// Prepended to every error execute_query_logs throws, including the missing-connector and
// empty-index errors raised before its try block.
constexpr std::string_view kQueryPrefix = "OpenSearchSourceManager.execute_query_logs:: ";

// One read-only task: the name shown in its form and log line, the path used only to build the
// reported request URL, and the processor member that actually fetches the reply.
struct ClusterRead {
  const char* display_name;
  const char* path;
  Json (OpenSearchApiProcessor::*call)();
};

// Built once on first use and keyed by task type. The constructor and execute_cluster_read both
// read it, so adding a row here registers a task and also makes it executable.
const std::map<int, ClusterRead>& cluster_reads() {
  using T = OpenSearchTask;
  using P = OpenSearchApiProcessor;
  static const std::map<int, ClusterRead> reads = {
      {T::GET_NODE_STATS, {"Get OpenSearch Node Stats", "_nodes/stats", &P::get_node_stats}},
      {T::GET_INDEX_STATS, {"Get OpenSearch Indices Stats", "_stats", &P::get_index_stats}},
      {T::GET_CLUSTER_HEALTH, {"Get OpenSearch Cluster Health", "_cluster/health", &P::get_cluster_health}},
      {T::GET_CLUSTER_SETTINGS, {"Get OpenSearch Cluster Settings", "_cluster/settings", &P::get_cluster_settings}},
      {T::GET_CLUSTER_STATS, {"Get OpenSearch Cluster Stats", "_cluster/stats", &P::get_cluster_stats}},
      {T::GET_INDEX_AND_SHARD_RECOVERIES,
       {"Get OpenSearch Index and Shard Recoveries", "_recovery", &P::get_index_and_shard_recoveries}},
      {T::GET_INDICES, {"Get OpenSearch Indices", "_cat/indices?format=json", &P::get_indices}},
      {T::GET_PENDING_TASKS, {"Get OpenSearch Pending Tasks", "_cluster/pending_tasks", &P::get_pending_tasks}},
      {T::GET_SHARDS, {"Get OpenSearch Shards", "_cat/shards?format=json", &P::get_shards}},
      {T::GET_TASKS, {"Get OpenSearch Tasks", "_tasks", &P::get_tasks}},
  };
  return reads;
}

// Returns the connector, or throws the missing-connector text behind the given prefix; an empty
// prefix adds nothing.
const Connector& require_open_search_connector(const Connector* connector, std::string_view prefix = {}) {
  if (connector == nullptr) throw ToolkitError(std::string(prefix) + missing_connector_text("OpenSearch"));
  return *connector;
}

}  // namespace

OpenSearchSourceManager::OpenSearchSourceManager() {
  using protos::LONG;
  using protos::STRING;
  using protos::playbooks::PlaybookTaskResultType;
  using T = OpenSearchTask;
  source = kOpenSearchSource;
  task_proto = &OpenSearchTask::default_instance();
  // Query logs declares OPEN_SEARCH_INDEX as its asset type. Its limit default of 2000 equals
  // elastic_search::kDefaultQueryLimit, which the executor uses when the task carries no limit.
  task_type_callable_map[T::QUERY_LOGS] = TaskTypeEntry{
      bind(this, &OpenSearchSourceManager::execute_query_logs),
      {protos::OPEN_SEARCH_INDEX},
      PlaybookTaskResultType::LOGS,
      "Query Logs from an OpenSearch Index",
      "Logs",
      std::vector<protos::FormField>{form_field("index", "Index", STRING),
                                     form_field("query_dsl", "Query DSL", STRING, true, "A JSON search body"),
                                     with_default(form_field("limit", "Limit", LONG, true), int64_t{2000}),
                                     with_default(form_field("offset", "Offset", LONG, true), int64_t{0}),
                                     form_field("sort_desc", "Sort Desc", STRING, true),
                                     form_field("timestamp_field", "Timestamp Field", STRING, true)}};
  // Delete index lists no asset type; its approval comes from validate_delete_index, which always
  // asks for one.
  task_type_callable_map[T::DELETE_INDEX] =
      TaskTypeEntry{bind(this, &OpenSearchSourceManager::execute_delete_index),
                    {},
                    PlaybookTaskResultType::TEXT,
                    "Delete OpenSearch Index (Use with caution)",
                    "Actions",
                    std::vector<protos::FormField>{form_field("index", "Index", STRING)}};
  // Each cluster read gets the same executor, which tells the reads apart only by the task's type.
  for (const auto& [type, read] : cluster_reads()) {
    task_type_callable_map[type] = TaskTypeEntry{bind(this, &OpenSearchSourceManager::execute_cluster_read),
                                                 {},
                                                 PlaybookTaskResultType::API_RESPONSE,
                                                 read.display_name,
                                                 "Metrics",
                                                 std::vector<protos::FormField>{}};
  }
  // These field objects are shared by both connector forms. Protocol defaults to https, and
  // verify_certs defaults to the text "true".
  const auto protocol = with_default(form_field("protocol", "Protocol", STRING), "https");
  const auto host = form_field("host", "Host", STRING);
  const auto port = form_field("port", "Port", STRING, true);
  const auto ssl = with_default(form_field("verify_certs", "SSL Verify", STRING, true), "true");
  FormConfig basic{"OpenSearch Connection with Basic Auth", "Protocol, host, port, user name and password.",
                   {{"OPEN_SEARCH_PROTOCOL", protocol},
                    {"OPEN_SEARCH_HOST", host},
                    {"OPEN_SEARCH_PORT", port},
                    {"OPEN_SEARCH_USERNAME", form_field("username", "Username", STRING)},
                    {"OPEN_SEARCH_PASSWORD", sensitive(form_field("password", "Password", STRING))},
                    {"SSL_VERIFY", ssl}}};
  FormConfig host_only{"OpenSearch Connection (Host Only)", "Protocol, host and port.",
                       {{"OPEN_SEARCH_PROTOCOL", protocol}, {"OPEN_SEARCH_HOST", host}, {"OPEN_SEARCH_PORT", port},
                        {"SSL_VERIFY", ssl}}};
  // Two forms: one with basic-auth user name and password, and one with host and port only.
  connector_form_configs = {basic, host_only};
  connector_type_details = {"OPEN SEARCH", std::string(APPLICATION_MONITORING)};
}

// Missing credential keys fall back to protocol "https", verify_certs true, and an empty host,
// user name, password and port. It throws when no credentials dictionary can be made, and each
// call returns a new processor.
std::unique_ptr<OpenSearchApiProcessor> OpenSearchSourceManager::processor_for(const Connector& connector) const {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the OpenSearch connector");
  return std::make_unique<OpenSearchApiProcessor>(
      arguments->value("protocol", "https"), arguments->value("host", ""), arguments->value("username", ""),
      arguments->value("password", ""), arguments->value("verify_certs", true), arguments->value("port", ""));
}

std::unique_ptr<Processor> OpenSearchSourceManager::get_connector_processor(const Connector& connector,
                                                                            const Json& /*options*/) const {
  return processor_for(connector);
}

// Ignores the task: every index deletion asks for approval.
std::string OpenSearchSourceManager::validate_delete_index(const OpenSearchTask& /*open_search_task*/) {
  return "REQUIRES_APPROVAL";
}

// Uses the index text as given, so an empty index yields "Delete index ".
std::string OpenSearchSourceManager::delete_index_descriptor(const OpenSearchTask& open_search_task) {
  return "Delete index " + open_search_task.delete_index().index().value();
}

TaskOutcome OpenSearchSourceManager::execute_query_logs(const TimeRange& time_range,
                                                        const OpenSearchTask& open_search_task,
                                                        const Connector* open_search_connector) const {
  const std::string prefix(kQueryPrefix);
  const Connector& connector = require_open_search_connector(open_search_connector, prefix);
  const auto& task = open_search_task.query_logs();
  const std::string& index = task.index().value();
  // Thrown before the try block, so this error carries the prefix but not the "Error while
  // executing" wrapping.
  if (index.empty()) throw ToolkitError(prefix + "Task execution Failed:: No index found");
  try {
    // An empty DSL becomes match_all. Whatever text is used must parse to an object with a "query"
    // member, or the parse check below throws.
    const std::string dsl = task.query_dsl().value().empty() ? "{\"query\": {\"match_all\": {}}}" : task.query_dsl().value();
    auto parsed = http::parse_json(dsl, 64);
    if (!parsed || !parsed->is_object() || !parsed->contains("query")) {
      throw ToolkitError("query_dsl must be a JSON object with a query");
    }
    // Only the DSL's "query" member is kept, as the first must clause; any other members of the
    // DSL are not sent.
    Json must = Json::array({(*parsed)["query"]});
    const std::string& timestamp_field = task.timestamp_field().value();
    Json sorts = Json::array();
    if (!timestamp_field.empty()) {
      // The time range is multiplied by 1000, so a range of 60 to 120 becomes gte 60000, lt
      // 120000. The lower bound is inclusive and the upper exclusive.
      Json bounds = {{"gte", time_range.time_geq() * 1000}, {"lt", time_range.time_lt() * 1000}};
      must.push_back({{"range", {{timestamp_field, std::move(bounds)}}}});
      // Sort order is the timestamp field first, then sort_desc, then _score, all descending;
      // _score is always last.
      sorts.push_back({{timestamp_field, "desc"}});
    }
    if (!task.sort_desc().value().empty()) sorts.push_back({{task.sort_desc().value(), "desc"}});
    sorts.push_back({{"_score", "desc"}});
    // Limit and offset fall back to 2000 and 0 only when the task lacks them. A limit of 0 is sent
    // as size 0, while query_hits is given SIZE_MAX as its cap.
    const uint64_t limit = task.has_limit() ? task.limit().value() : elastic_search::kDefaultQueryLimit;
    const uint64_t offset = task.has_offset() ? task.offset().value() : 0;
    const Json body = {
        {"query", {{"bool", {{"must", std::move(must)}}}}}, {"size", limit}, {"from", offset}, {"sort", sorts}};
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}",
                           {"OpenSearch", account_text(connector), dsl});
    // The hits are read in place and written straight into the rows' text.
    AnswerItems answer = processor->query_hits(index, body, limit > 0 ? limit : SIZE_MAX);
    // Checks the raw answer's _shards for failed shards. If some failed and no hit was listed, the
    // partial text is thrown; otherwise it is attached to the result further down.
    const PartialAnswer partial = partial_answer("OpenSearch", answer.rest(), elastic_search::search_answer_signs());
    if (!partial.whole() && answer.listed() == 0) throw ToolkitError(partial.text);
    // No hits yields a text result naming the DSL and index instead of an empty table.
    if (answer.listed() == 0) {
      return TaskOutcome::one(
          text_result(kOpenSearchSource, "No data returned from Open Search for query: " + dsl + " on index: " + index));
    }
    TableRowsText rows;
    // Each row holds only the hit's _source members; a hit whose _source is not an object gives an
    // empty row.
    answer.for_each([&rows](const Json& hit) {
      Row row;
      const Json& fields = at(hit, "_source");
      if (fields.is_object()) {
        for (auto item = fields.begin(); item != fields.end(); ++item) {
          row.push_back({item.key(), elastic_search::cell(*item), {}});
        }
      }
      rows.add(row);
    });
    TableSpec table;
    table.raw_query = "Execute ```" + dsl + "``` on index " + index;
    const Json& total = at(at(at(answer.rest(), "hits"), "total"), "value");
    // Prefers the cluster's hits.total.value. For example, 15000 reported with limit 2000 gives
    // total_count 15000; without an unsigned number it falls back to the row count.
    table.total_count = total.is_number_unsigned() ? total.get<uint64_t>() : rows.count();
    table.limit = limit;
    table.offset = offset;
    PlaybookTaskResult result = logs_result(kOpenSearchSource, table);
    // When hits remain unread, the result's "cut" metadata compares the answer's size with the
    // listed count.
    if (answer.unread() > 0) set_metadata(result, {{"cut", items_cut_text(answer.size(), answer.listed(), "hits")}});
    note_partial_answer(result, partial.text);
    return TaskOutcome::one(std::move(result), rows.take());
  } catch (const std::exception& error) {
    // Every failure inside, including the query_dsl check, is rethrown with the prefix and this
    // wording.
    throw ToolkitError(prefix + "Error while executing OpenSearch task: " + error.what());
  }
}

TaskOutcome OpenSearchSourceManager::execute_delete_index(const TimeRange& /*time_range*/,
                                                          const OpenSearchTask& open_search_task,
                                                          const Connector* open_search_connector) const {
  const Connector& connector = require_open_search_connector(open_search_connector);
  const std::string& index = open_search_task.delete_index().index().value();
  // Raised outside the try block, so this message is not wrapped.
  if (index.empty()) throw ToolkitError("Task execution Failed:: No index found");
  try {
    // Runs before any processor is built, so a rejected index leads to no request.
    check_single_index(index);
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Delete Index -> {}",
                           {"OpenSearch", account_text(connector), index});
    const Json answer = processor->delete_index(index);
    // Only a boolean true counts as deleted. A missing or non-boolean value gives the failure
    // text, not an exception.
    const bool acknowledged = at(answer, "acknowledged").is_boolean() && at(answer, "acknowledged").get<bool>();
    return TaskOutcome::one(text_result(
        kOpenSearchSource, acknowledged ? "Index " + index + " deleted successfully" : "Failed to delete Index " + index));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while executing OpenSearch task: " + std::string(error.what()));
  }
}

TaskOutcome OpenSearchSourceManager::execute_cluster_read(const TimeRange& /*time_range*/,
                                                          const OpenSearchTask& open_search_task,
                                                          const Connector* open_search_connector) const {
  const Connector& connector = require_open_search_connector(open_search_connector);
  // The type is looked up again here. A type missing from the table throws before the try block.
  const auto found = cluster_reads().find(open_search_task.type());
  if (found == cluster_reads().end()) throw ToolkitError("Unsupported OpenSearch task");
  try {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Operation -> {}",
                           {"OpenSearch", account_text(connector), found->second.display_name});
    ApiResponseSpec response;
    response.request_method = "GET";
    response.request_url = processor->base_url() + "/" + found->second.path;
    // The URL and status are filled in here, not taken from the reply; only the body comes from
    // the processor.
    response.response_status = 200;
    // Calls the table's member function on this processor.
    response.response_body = ((*processor).*(found->second.call))();
    return TaskOutcome::one(api_response_result(kOpenSearchSource, response));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while executing OpenSearch task: " + std::string(error.what()));
  }
}

}  // namespace morvane::toolkit
