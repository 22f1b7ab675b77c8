/*
 * Runs Elasticsearch playbook tasks: cluster checks, log queries, APM metrics and traces, and
 * dashboard widgets. The constructor registers each task type in task_type_callable_map with its
 * executor, the asset kinds it relies on, its result type, display names and form fields, and it
 * lists the connector forms. Each executor first rejects a null connector and any empty required
 * name. Inside a try block it builds a fresh processor with processor_for, logs the downstream
 * request, calls the processor and shapes the answer into text, logs or timeseries results. A
 * std::exception caught there is rethrown as a ToolkitError that names the task. The two trace
 * executors share traces_outcome, and the APM tasks choose their index pattern through
 * apm_index_for_account.
 */
#include "families/elastic/elastic_search_source_manager.h"

#include <cctype>
#include <cstdio>
#include <map>

#include "common/text.h"
#include "families/elastic/result_shapes.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using elastic_search::at;
using elastic_search::cell;
// The source tag put on every text, logs and timeseries result built in this file.
constexpr Source kElasticSearchSource = protos::ELASTIC_SEARCH;
// The family name used in the missing-connector error and as the "Type" value of every downstream
// request log line.
constexpr std::string_view kFamilyWord = "ElasticSearch";
// Used when a trace task's max_count reads 0, which is also what an unset wrapper gives, so 0 can
// never ask for zero traces.
constexpr uint64_t kDefaultTraceCount = 100;
//! APM index pattern by account id.
const std::map<uint64_t, std::string> kAccountIndexMapping = {{17, "apm-*"}};

// Fixed two-decimal text for table cells: 12.3456 gives "12.35" and 0 gives "0.00".
std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// Every executor calls this before it looks at any task field, so a missing connector is reported
// ahead of a missing name or index.
const Connector& require_elastic_search_connector(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  return *connector;
}

//! The task's interval, else one fitting the window.
std::string interval_for(const TimeRange& range, const google::protobuf::StringValue& interval) {
  // An empty string counts as unset. Otherwise histogram_interval picks an interval from the
  // window's length in seconds, and both ends are cast to int64_t first so the difference is taken
  // as a signed value.
  if (!interval.value().empty()) return interval.value();
  return histogram_interval(static_cast<int64_t>(range.time_lt()) - static_cast<int64_t>(range.time_geq()));
}

// Reads the point's "timestamp" as ISO 8601, taken as UTC when it has no zone, and converts
// seconds to milliseconds. A timestamp that does not parse gives 0 rather than dropping the point,
// and the parse error text is discarded.
int64_t point_ms(const Json& point) {
  std::string cause;
  const auto seconds = parse_iso8601(cell(at(point, "timestamp")), IsoNoZone::utc, cause);
  return seconds ? *seconds * 1000 : 0;
}

// key is the field read from each point, title goes into the result's name and description, label
// into the series' "metric" label, and unit onto the series.
struct ApmMetric {
  const char* key;
  const char* title;
  const char* label;
  const char* unit;
};
// Each service, and each transaction, yields one timeseries result per entry, in this order.
constexpr ApmMetric kApmMetrics[] = {
    {"throughput", "Throughput", "Throughput", "tps"},
    {"error_rate", "Error Rate", "Error Rate", "%"},
    {"latency_p95", "Latency P95", "Latency P95", "ms"},
    {"latency_p99", "Latency P99", "Latency P99", "ms"},
    {"total_requests", "Total Requests", "Total Requests", "req"},
};

// Keeps only points whose value under key is a number, so a metric can have fewer datapoints than
// there are points, or none. Each kept pair is (milliseconds, value).
std::vector<std::pair<int64_t, double>> points_for(const Json& points, const char* key) {
  std::vector<std::pair<int64_t, double>> datapoints;
  for (const auto& point : points) {
    const Json& value = at(point, key);
    if (value.is_number()) datapoints.emplace_back(point_ms(point), value.get<double>());
  }
  return datapoints;
}

// Upper-cases the first byte after any whitespace and lower-cases every other byte, so "search
// RATE" gives "Search  Rate". The byte is cast to unsigned char first because passing a negative
// char to toupper or isspace is undefined.
std::string title_case(std::string text) {
  bool start = true;
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(start ? std::toupper(byte) : std::tolower(byte));
    start = std::isspace(byte) != 0;
  }
  return text;
}

// One table row per search hit. A missing service name shows as "N/A". transaction.duration.us is
// in microseconds, so 12345 gives "12.35" in the ms column, and a missing or non-numeric duration
// gives "0.00".
Row trace_row(const Json& hit, bool service_second) {
  const Json& source = at(hit, "_source");
  const Json& transaction = at(source, "transaction");
  std::string service = cell(at(at(source, "service"), "name"));
  if (service.empty()) service = "N/A";
  const Json& micros = at(at(transaction, "duration"), "us");
  Row row = {{"Trace ID", cell(at(at(source, "trace"), "id")), {}},
             {"Timestamp", cell(at(source, "@timestamp")), {}},
             {"Transaction Name", cell(at(transaction, "name")), {}},
             {"Result", cell(at(transaction, "result")), {}},
             {"Duration (ms)", two_decimals(micros.is_number() ? micros.get<double>() / 1000.0 : 0), {}}};
  // Transaction traces put Service Name right after Trace ID; service traces put it as the last
  // column.
  if (service_second) {
    row.insert(row.begin() + 1, {"Service Name", service, {}});
  } else {
    row.push_back({"Service Name", service, {}});
  }
  return row;
}

// Seven markdown bullet lines taken as cell text from the processor's summary. Error rate gets a
// "%" suffix and durations get " ms". The blank line at the end keeps the following heading in its
// own block.
std::string summary_head(const Json& summary) {
  auto number = [&](std::string_view key) { return cell(at(summary, key)); };
  std::string text;
  text += "- **Total Traces**: " + number("total_traces") + "\n";
  text += "- **Error Count**: " + number("error_count") + "\n";
  text += "- **Success Count**: " + number("success_count") + "\n";
  text += "- **Error Rate**: " + number("error_rate") + "%\n";
  text += "- **Average Duration**: " + number("avg_duration_ms") + " ms\n";
  text += "- **P95 Duration**: " + number("p95_duration_ms") + " ms\n";
  text += "- **P99 Duration**: " + number("p99_duration_ms") + " ms\n\n";
  return text;
}

//! Traces for a service or for a transaction: the two executors differ only
//! in the name they ask about, the summary's closing list and where the
//! table puts the service column.
template <class TraceTask>
TaskOutcome traces_outcome(const ElasticSearchSourceManager& manager, const TimeRange& range, const TraceTask& task,
                           bool by_transaction, const Connector* maybe_connector) {
  // The connector is checked before the subject, so a task with neither fails on the connector.
  const Connector& connector = require_elastic_search_connector(maybe_connector);
  const std::string kind = by_transaction ? "transaction" : "service";
  const std::string title = by_transaction ? "Transaction" : "Service";
  // The subject is the name the task must have: the transaction name for transaction traces,
  // otherwise the service name. The other name is still copied into the query below as an extra
  // filter.
  const std::string& subject = by_transaction ? task.transaction_name().value() : task.service_name().value();
  // Thrown outside the try block, so this message is not prefixed with "Error while fetching
  // traces".
  if (subject.empty()) throw ToolkitError("Task execution Failed:: No " + kind + " name provided");
  try {
    ElasticSearchApiProcessor::TraceQuery query;
    query.service_name = task.service_name().value();
    query.transaction_name = task.transaction_name().value();
    query.start = static_cast<int64_t>(range.time_geq());
    query.end = static_cast<int64_t>(range.time_lt());
    // 0 means unset here, so it falls back to kDefaultTraceCount, which matches the form's default
    // of 100.
    query.max_count = task.max_count().value() == 0 ? kDefaultTraceCount : task.max_count().value();
    query.error_only = task.error_only().value();
    // An empty sort_by or sort_order leaves TraceQuery's own default in place, and the check below
    // then applies to whichever value results.
    if (!task.sort_by().value().empty()) query.sort_by = task.sort_by().value();
    if (!task.sort_order().value().empty()) query.sort_order = task.sort_order().value();
    if (query.sort_order != "asc" && query.sort_order != "desc") throw ToolkitError("sort_order must be asc or desc");
    // The APM index pattern follows the connector's account, as in the metric tasks.
    query.index_pattern = apm_index_for_account(connector);
    auto processor = manager.processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, " + title + " -> {}",
                           {std::string(kFamilyWord), account_text(connector), subject});
    // The same query goes to one of two processor calls, chosen only by by_transaction.
    const Json answer =
        by_transaction ? processor->get_traces_for_transaction(query) : processor->get_traces_for_service(query);
    // The traces sit under hits.hits. A missing, non-array or empty list gives a single text
    // result and no table.
    const Json& hits = at(at(answer, "hits"), "hits");
    if (!hits.is_array() || hits.empty()) {
      return TaskOutcome::one(text_result(kElasticSearchSource, "No traces found for " + kind + ": " + subject));
    }
    // The summary is read from the same answer as the hits, so the headline numbers and the table
    // come from one call.
    const Json& summary = at(answer, "summary");
    std::string text = "## Trace Summary for " + title + ": " + subject + "\n\n" + summary_head(summary);
    if (by_transaction) {
      text += "### Services Breakdown:\n";
      const Json& services = at(summary, "services_breakdown");
      // At most five breakdown entries are listed, however many the summary holds. The service
      // branch below has the same limit.
      for (size_t i = 0; i < services.size() && i < 5; ++i) {
        text += "- " + cell(at(services[i], "service")) + ": " + cell(at(services[i], "total")) + " traces (" +
                cell(at(services[i], "error_rate")) + "% errors)\n";
      }
    } else {
      text += "### Top Transactions:\n";
      const Json& top = at(summary, "top_transactions");
      for (size_t i = 0; i < top.size() && i < 5; ++i) {
        text += "- " + cell(at(top[i], "name")) + ": " + cell(at(top[i], "count")) + " traces\n";
      }
    }
    TableSpec table;
    table.raw_query = "Get traces for " + kind + ": " + subject;
    // Every returned hit becomes a row. The number of rows is bounded only by the max_count passed
    // to the processor.
    for (const auto& hit : hits) table.rows.push_back(trace_row(hit, by_transaction));
    table.total_count = table.rows.size();
    // Returns two results in a fixed order: the markdown summary first, then the logs table.
    return TaskOutcome::list({text_result(kElasticSearchSource, text), logs_result(kElasticSearchSource, table)});
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching traces for " + kind + " " + subject + ": " + error.what());
  }
}

}  // namespace

// The account id is looked up only when it is set. An unmapped or missing account gives "*apm*",
// the same pattern as the extractor's kDefaultIndexPattern.
std::string apm_index_for_account(const Connector& connector) {
  if (connector.has_account_id()) {
    const auto found = kAccountIndexMapping.find(connector.account_id().value());
    if (found != kAccountIndexMapping.end()) return found->second;
  }
  return "*apm*";
}

// basic_auth_ is kept for processor_for, which lays these credentials over every connector's
// username and password when they are present.
ElasticSearchSourceManager::ElasticSearchSourceManager(std::optional<std::pair<std::string, std::string>> basic_auth)
    : basic_auth_(std::move(basic_auth)) {
  using protos::BOOLEAN;
  using protos::LONG;
  using protos::STRING;
  using protos::playbooks::PlaybookTaskResultType;
  using protos::SourceModelType;
  source = kElasticSearchSource;
  task_proto = &ElasticSearchTask::default_instance();
  // Wraps one executor with bind(this, ...), so every registered callable runs against this
  // manager. It also bundles the asset kinds, result type, display name, category and form fields
  // into a TaskTypeEntry.
  auto entry = [this](auto executor, std::vector<SourceModelType> models, PlaybookTaskResultType type,
                      std::string name, std::string category, std::vector<protos::FormField> fields) {
    return TaskTypeEntry{bind(this, executor), std::move(models), type, std::move(name), std::move(category),
                         std::move(fields)};
  };
  // The service and interval fields are built once and shared by the three APM metric and name
  // tasks.
  const auto service_field = form_field("service_name", "Service Name", STRING);
  const auto interval_field = form_field("interval", "Interval", STRING, true);
  // The four trailing fields of both trace tasks. Their defaults of 100, "@timestamp" and "desc"
  // are what a caller sees in the form.
  const std::vector<protos::FormField> trace_fields = {
      with_default(form_field("max_count", "Max Count", LONG, true), int64_t{100}),
      form_field("error_only", "Error Only", BOOLEAN, true),
      with_default(form_field("sort_by", "Sort By", STRING, true), "@timestamp"),
      with_default(form_field("sort_order", "Sort Order", STRING, true), "desc")};
  // head is taken by value, so each call returns its own list with the trace fields appended after
  // the task's leading fields.
  auto with_traces = [&](std::vector<protos::FormField> head) {
    head.insert(head.end(), trace_fields.begin(), trace_fields.end());
    return head;
  };
  using T = ElasticSearchTask;
  using M = ElasticSearchSourceManager;
  // Only QUERY_LOGS, GET_METRIC_FOR_SERVICE and GET_DASHBOARD name asset kinds here. The cluster,
  // transaction and trace tasks list none.
  task_type_callable_map[T::QUERY_LOGS] =
      entry(&M::execute_query_logs, {protos::ELASTIC_SEARCH_INDEX}, PlaybookTaskResultType::LOGS,
            "Query Logs from an ElasticSearch Index", "Logs",
            {form_field("index", "Index", STRING), form_field("lucene_query", "Lucene Query", STRING, true),
             with_default(form_field("limit", "Limit", LONG, true), int64_t{2000}),
             with_default(form_field("offset", "Offset", LONG, true), int64_t{0}),
             form_field("sort_desc", "Sort Desc", STRING, true),
             form_field("timestamp_field", "Timestamp Field", STRING, true)});
  // Cluster health, node stats and the cat tasks register with no form fields.
  task_type_callable_map[T::CHECK_CLUSTER_HEALTH] =
      entry(&M::execute_check_cluster_health, {}, PlaybookTaskResultType::TEXT, "Check Elasticsearch Cluster Health",
            "Cluster", {});
  task_type_callable_map[T::NODE_STATS] =
      entry(&M::execute_node_stats, {}, PlaybookTaskResultType::TEXT, "Get Elasticsearch Node Stats", "Cluster", {});
  task_type_callable_map[T::CAT_INDICES] =
      entry(&M::execute_cat_indices, {}, PlaybookTaskResultType::LOGS, "List Elasticsearch Indices", "Cluster", {});
  task_type_callable_map[T::CAT_THREAD_POOL_SEARCH] =
      entry(&M::execute_cat_thread_pool_search, {}, PlaybookTaskResultType::LOGS,
            "Get Elasticsearch Thread Pool Search Stats", "Cluster", {});
  task_type_callable_map[T::MONITORING_CLUSTER_STATS] =
      entry(&M::execute_monitoring_cluster_stats, {}, PlaybookTaskResultType::TIMESERIES,
            "Get Elasticsearch Monitoring Cluster Stats", "Metrics",
            {form_field("widget_name", "Widget Name", STRING, true), interval_field});
  task_type_callable_map[T::GET_METRIC_FOR_SERVICE] =
      entry(&M::execute_get_metric_for_service, {protos::ELASTIC_SEARCH_SERVICES}, PlaybookTaskResultType::TIMESERIES,
            "Get Elasticsearch Metrics for a Service", "APM", {service_field, interval_field});
  task_type_callable_map[T::GET_DASHBOARD] =
      entry(&M::execute_get_dashboard, {protos::ELASTIC_SEARCH_DASHBOARDS}, PlaybookTaskResultType::TIMESERIES,
            "Get Elasticsearch Dashboard", "Dashboards", {form_field("dashboard_name", "Dashboard Name", STRING)});
  task_type_callable_map[T::GET_METRIC_FOR_APPLICATION_TRANSACTIONS] =
      entry(&M::execute_get_metric_for_application_transactions, {}, PlaybookTaskResultType::TIMESERIES,
            "Get Elasticsearch Metrics for Application Transactions", "APM", {service_field, interval_field});
  task_type_callable_map[T::GET_TRANSACTION_NAMES_BY_SERVICE] =
      entry(&M::execute_get_transaction_names_by_service, {}, PlaybookTaskResultType::LOGS,
            "Get Transaction Names for a Service", "APM", {service_field});
  // The two trace tasks take the same fields in a different order: each leads with the name it
  // requires and adds the other name after it.
  task_type_callable_map[T::GET_TRACES_FOR_SERVICE] =
      entry(&M::execute_get_traces_for_service, {}, PlaybookTaskResultType::LOGS, "Get Traces for a Service", "APM",
            with_traces({service_field, form_field("transaction_name", "Transaction Name", STRING, true)}));
  task_type_callable_map[T::GET_TRACES_FOR_TRANSACTION] =
      entry(&M::execute_get_traces_for_transaction, {}, PlaybookTaskResultType::LOGS, "Get Traces for a Transaction",
            "APM",
            with_traces({form_field("transaction_name", "Transaction Name", STRING),
                         form_field("service_name", "Service Name", STRING, true)}));

  // Connector fields are built once and reused across the forms below. Defaults shown to the user
  // are "https", port "9200" and "true" for certificate checking.
  const auto protocol = with_default(form_field("protocol", "Protocol", STRING, false, "http or https"), "https");
  const auto host = form_field("host", "Host", STRING);
  const auto port = with_default(form_field("port", "Port", STRING, true), "9200");
  const auto key_id = form_field("api_key_id", "API Key ID", STRING);
  const auto key = sensitive(form_field("api_key", "API Key", STRING));
  const auto ssl = with_default(form_field("verify_certs", "SSL Verify", STRING, true), "true");
  const auto kibana = form_field("kibana_host", "Kibana Host", STRING, true);
  // Each form maps a key name under which the connector keys are stored to the field that collects
  // it.
  FormConfig full{"Elasticsearch API Key Authentication (Full)", "Protocol, host, port, API key and TLS check.",
                  {{"ELASTIC_SEARCH_PROTOCOL", protocol},
                   {"ELASTIC_SEARCH_HOST", host},
                   {"ELASTIC_SEARCH_PORT", port},
                   {"ELASTIC_SEARCH_API_KEY_ID", key_id},
                   {"ELASTIC_SEARCH_API_KEY", key},
                   {"SSL_VERIFY", ssl}}};
  FormConfig no_port{"Elasticsearch API Key Authentication (No Port/SSL)", "Protocol, host and API key.",
                     {{"ELASTIC_SEARCH_PROTOCOL", protocol},
                      {"ELASTIC_SEARCH_HOST", host},
                      {"ELASTIC_SEARCH_API_KEY_ID", key_id},
                      {"ELASTIC_SEARCH_API_KEY", key}}};
  FormConfig host_only{"Elasticsearch Host Only (Assumes defaults for other fields)", "The host alone.",
                       {{"ELASTIC_SEARCH_HOST", host}}};
  // Copied from full after full is complete, so this form is full plus KIBANA_HOST. Any field
  // added to full above this line also appears here.
  FormConfig with_kibana = full;
  with_kibana.name = "Elasticsearch API Key Authentication (Kibana Host Included)";
  with_kibana.description = "The full form with the Kibana host for dashboards and index patterns.";
  with_kibana.form_fields.emplace_back("KIBANA_HOST", kibana);
  // Four connector forms, offered in this order.
  connector_form_configs = {full, no_port, host_only, with_kibana};
  connector_type_details = {"ELASTIC SEARCH", std::string(DATABASES)};
}

// Builds the connection from the credentials derived from the connector's type and keys. Missing
// keys fall back to "https", port "9200", certificate checks on and an empty Kibana host. If no
// credentials can be derived, it throws instead.
std::unique_ptr<ElasticSearchApiProcessor> ElasticSearchSourceManager::processor_for(const Connector& connector) const {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the ElasticSearch connector");
  ElasticSearchConnection connection;
  connection.protocol = arguments->value("protocol", "https");
  connection.host = arguments->value("host", "");
  connection.port = arguments->value("port", "9200");
  connection.api_key_id = arguments->value("api_key_id", "");
  connection.api_key = arguments->value("api_key", "");
  connection.verify_certs = arguments->value("verify_certs", true);
  connection.kibana_host = arguments->value("kibana_host", "");
  // When basic_auth_ is set, its username and password go onto every connection alongside the API
  // key fields.
  if (basic_auth_) {
    connection.username = basic_auth_->first;
    connection.password = basic_auth_->second;
  }
  // The warning is logged on every call for such a connector, because a new processor is built
  // each time.
  if (!connection.verify_certs) log_warning("ElasticSearch: TLS certificates are not verified for this connector");
  auto processor = std::make_unique<ElasticSearchApiProcessor>(std::move(connection));
  // Each processor gets its own CallDeadline of kTaskDeadline, so the time limit starts when the
  // processor is built.
  processor->share_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

std::unique_ptr<Processor> ElasticSearchSourceManager::get_connector_processor(const Connector& connector,
                                                                               const Json& /*options*/) const {
  // The options are not read, so every connector processor is built the same way as the task
  // processors.
  return processor_for(connector);
}

TaskOutcome ElasticSearchSourceManager::execute_query_logs(const TimeRange& time_range,
                                                           const ElasticSearchTask& elastic_search_task,
                                                           const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  const auto& task = elastic_search_task.query_logs();
  // The index is required and checked before the try block, so its error is not wrapped.
  const std::string index = task.index().value();
  if (index.empty()) throw ToolkitError("Task execution Failed:: No index found");
  try {
    const std::string lucene(trim(task.lucene_query().value()));
    // has_limit and has_offset tell an unset field from an explicit 0. Unset limit uses
    // elastic_search::kDefaultQueryLimit, and unset offset is 0.
    const uint64_t limit = task.has_limit() ? task.limit().value() : elastic_search::kDefaultQueryLimit;
    const uint64_t offset = task.has_offset() ? task.offset().value() : 0;
    const std::string& timestamp_field = task.timestamp_field().value();
    const std::string& sort_desc = task.sort_desc().value();
    // Sort keys apply in order: the timestamp field descending, then the sort_desc field
    // descending, then _score as the last tiebreak.
    Json sorts = Json::array();
    if (!timestamp_field.empty()) sorts.push_back({{timestamp_field, "desc"}});
    if (!sort_desc.empty()) sorts.push_back({{sort_desc, "desc"}});
    sorts.push_back({{"_score", "desc"}});
    Json query_string = {{"query_string", {{"query", lucene}}}};
    Json query = query_string;
    // The window filter is added only when a timestamp field is named, and it ANDs with the Lucene
    // query. Bounds are seconds times 1000, so a window of 60 to 120 becomes gte 60000 and lt
    // 120000.
    if (!timestamp_field.empty()) {
      Json bounds = {{"gte", time_range.time_geq() * 1000}, {"lt", time_range.time_lt() * 1000}};
      Json range = {{"range", {{timestamp_field, std::move(bounds)}}}};
      query = {{"bool", {{"must", Json::array({query_string, range})}}}};
    }
    const Json body = {{"query", query}, {"size", limit}, {"from", offset}, {"sort", sorts}};
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}",
                           {std::string(kFamilyWord), account_text(connector), lucene});
    // The hits are read in place and written straight into the rows' text:
    // an answer of many megabytes is never held as a tree beside its body.
    AnswerItems answer = processor->query_hits(index, body, limit > 0 ? limit : SIZE_MAX);
    const Json& hits = at(answer.rest(), "hits");
    const Json& total = at(at(hits, "total"), "value");
    // Shards that failed leave their hits out: with no hit from the others
    // that is the failure, never "no data"; beside hits it is told.
    const PartialAnswer partial = partial_answer("Elasticsearch", answer.rest(), elastic_search::search_answer_signs());
    // Failed shards with no hits at all are the failure itself. This throw is caught below and
    // rethrown with the task prefix.
    if (!partial.whole() && answer.listed() == 0) throw ToolkitError(partial.text);
    // Reports a missing index or no matching documents only when the total is a number equal to 0.
    // Zero hits with a nonzero or absent total, for example an offset past the last hit, take the
    // message below instead.
    if (answer.listed() == 0 && total.is_number() && total.get<int64_t>() == 0) {
      return TaskOutcome::one(text_result(
          kElasticSearchSource, "Index '" + index + "' not found or no data returned from Elasticsearch for query: " + lucene +
                       ". This could indicate that the index doesn't exist or contains no matching documents."));
    }
    if (answer.listed() == 0) {
      return TaskOutcome::one(
          text_result(kElasticSearchSource, "No data returned from Elasticsearch for query: " + lucene + " on index: " + index));
    }
    TableRowsText rows;
    // Hits for which hit_row gives nothing are skipped, so the row count can be smaller than
    // listed().
    answer.for_each([&rows](const Json& hit) {
      if (auto row = elastic_search::hit_row(hit)) rows.add(*row);
    });
    TableSpec table;
    table.raw_query = "Execute ```" + lucene + "``` on index " + index;
    // total_count is the number of rows kept, not the index-wide total reported by Elasticsearch.
    table.total_count = rows.count();
    table.limit = limit;
    table.offset = offset;
    PlaybookTaskResult result = logs_result(kElasticSearchSource, table);
    // unread() above zero means more hits arrived than were kept. The "cut" note records how many
    // there were and how many were listed.
    if (answer.unread() > 0) set_metadata(result, {{"cut", items_cut_text(answer.size(), answer.listed(), "hits")}});
    note_partial_answer(result, partial.text);
    // The rows' text travels beside the result rather than inside the table, matching the streamed
    // reading above.
    return TaskOutcome::one(std::move(result), rows.take());
  } catch (const std::exception& error) {
    throw ToolkitError("Error while executing ElasticSearch task: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_check_cluster_health(const TimeRange& /*time_range*/,
                                                                     const ElasticSearchTask& /*task*/,
                                                                     const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  try {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Operation -> {}",
                           {std::string(kFamilyWord), account_text(connector), "cluster health"});
    // The time range and task are not used: the health answer is turned into text by
    // cluster_health_text.
    return TaskOutcome::one(text_result(kElasticSearchSource, elastic_search::cluster_health_text(processor->get_cluster_health())));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while checking ElasticSearch cluster health: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_node_stats(const TimeRange& /*time_range*/,
                                                           const ElasticSearchTask& elastic_search_task,
                                                           const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  try {
    auto processor = processor_for(connector);
    // An empty node id is passed through unchanged to get_nodes_stats.
    const std::string& node_id = elastic_search_task.node_stats().node_id().value();
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Operation -> {}",
                           {std::string(kFamilyWord), account_text(connector), "node stats"});
    const Json stats = processor->get_nodes_stats(node_id);
    // The whole stats answer is dumped as JSON with two-space indentation inside a fenced block,
    // with no cap on its size.
    return TaskOutcome::one(text_result(
        kElasticSearchSource, "## Elasticsearch Node Stats\n\n### Full Node Stats Data:\n\n```json\n" + stats.dump(2) + "\n```"));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching ElasticSearch node stats: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_cat_indices(const TimeRange& /*time_range*/,
                                                            const ElasticSearchTask& elastic_search_task,
                                                            const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  try {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Operation -> {}",
                           {std::string(kFamilyWord), account_text(connector), "cat indices"});
    // The index pattern comes from the task as given, and an empty one is passed through.
    const Json rows = processor->get_cat_indices(elastic_search_task.cat_indices().index_pattern().value());
    // A non-array or empty answer gives a text result, not an empty table.
    if (!rows.is_array() || rows.empty()) return TaskOutcome::one(text_result(kElasticSearchSource, "No indices found"));
    TableSpec table;
    table.raw_query = "GET /_cat/indices?v";
    table.rows = elastic_search::cat_rows(rows);
    table.total_count = table.rows.size();
    return TaskOutcome::one(logs_result(kElasticSearchSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching ElasticSearch cat indices: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_cat_thread_pool_search(const TimeRange& /*time_range*/,
                                                                       const ElasticSearchTask& /*task*/,
                                                                       const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  try {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Operation -> {}",
                           {std::string(kFamilyWord), account_text(connector), "cat thread pool search"});
    const Json rows = processor->get_cat_thread_pool_search();
    // As with indices, a non-array or empty answer is reported as text.
    if (!rows.is_array() || rows.empty()) {
      return TaskOutcome::one(text_result(kElasticSearchSource, "No thread pool search data found"));
    }
    TableSpec table;
    table.raw_query = "GET /_cat/thread_pool/search?v";
    table.rows = elastic_search::cat_rows(rows);
    table.total_count = table.rows.size();
    return TaskOutcome::one(logs_result(kElasticSearchSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching ElasticSearch cat thread pool search: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_monitoring_cluster_stats(
    const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
    const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  try {
    const auto& task = elastic_search_task.monitoring_cluster_stats();
    // The interval has to convert to seconds because monitoring_series buckets the answer by that
    // width. A bad interval is quoted in the error cut to 100 characters.
    const std::string interval = interval_for(time_range, task.interval());
    const auto bucket_seconds = interval_seconds(interval);
    if (!bucket_seconds) throw ToolkitError("Invalid interval: " + cut_for_log(interval, 100));
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Interval -> {}",
                           {std::string(kFamilyWord), account_text(connector), interval});
    const Json answer = processor->fetch_monitoring_cluster_stats(static_cast<int64_t>(time_range.time_geq()),
                                                                  static_cast<int64_t>(time_range.time_lt()), interval);
    const auto all = elastic_search::monitoring_series(answer, *bucket_seconds);
    // Only an empty set of series from monitoring_series gives this text. A widget name below that
    // matches nothing still returns a timeseries result with no series.
    if (all.empty()) return TaskOutcome::one(text_result(kElasticSearchSource, "Not enough monitoring data to plot"));
    const std::string widget = ascii_lower(task.widget_name().value());
    std::vector<Series> series;
    for (const auto& one : all) {
      // The widget filter compares lower-cased names, so "Search Rate" matches a series named
      // "search rate". An empty widget name keeps every series.
      if (!widget.empty() && ascii_lower(one.name) != widget) continue;
      auto points = one.points;
      // Points are sorted by time, then by value, before plotting.
      std::sort(points.begin(), points.end());
      series.push_back({{{"metric", one.metric}, {"series", one.name}}, one.unit, std::move(points)});
    }
    // The title uses the widget name as typed, title-cased: "search rate" gives "Elasticsearch
    // Search Rate".
    const std::string name = widget.empty() ? "Elasticsearch Monitoring Metrics"
                                            : "Elasticsearch " + title_case(task.widget_name().value());
    return TaskOutcome::one(
        timeseries_result(kElasticSearchSource, name, "Search and Indexing metrics from Elasticsearch", series));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching ElasticSearch monitoring cluster stats: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_get_metric_for_service(const TimeRange& time_range,
                                                                       const ElasticSearchTask& elastic_search_task,
                                                                       const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  const auto& task = elastic_search_task.get_metric_for_service();
  const std::string& service = task.service_name().value();
  if (service.empty()) throw ToolkitError("Task execution Failed:: No service name provided");
  try {
    const std::string interval = interval_for(time_range, task.interval());
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Service -> {}, Interval -> {}",
                           {std::string(kFamilyWord), account_text(connector), service, interval});
    // The "1h" argument is fixed and not taken from the task. The index pattern is passed as a
    // one-element list.
    const Json points = processor->get_time_series_metrics(
        service, "1h", static_cast<int64_t>(time_range.time_geq()), static_cast<int64_t>(time_range.time_lt()),
        interval, {apm_index_for_account(connector)}, task.transaction_type().value());
    if (!points.is_array() || points.empty()) {
      return TaskOutcome::one(text_result(kElasticSearchSource, "No metrics data found for service: " + service));
    }
    std::vector<PlaybookTaskResult> results;
    // Always five results, one per kApmMetrics entry, even when a metric has no numeric points and
    // its series is empty.
    for (const auto& metric : kApmMetrics) {
      const std::string title = metric.title;
      results.push_back(timeseries_result(kElasticSearchSource, "Service " + title + " - " + service,
                                          title + " metrics for service: " + service,
                                          {Series{{{"metric", metric.label}}, metric.unit, points_for(points, metric.key)}}));
    }
    return TaskOutcome::list(std::move(results));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching metrics for service " + service + ": " + error.what());
  }
}

TaskOutcome ElasticSearchSourceManager::execute_get_dashboard(const TimeRange& time_range,
                                                              const ElasticSearchTask& elastic_search_task,
                                                              const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  const std::string& name = elastic_search_task.get_dashboard().dashboard_name().value();
  if (name.empty()) throw ToolkitError("Task execution Failed:: No dashboard name provided");
  try {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Dashboard -> {}",
                           {std::string(kFamilyWord), account_text(connector), name});
    const Json widgets = processor->get_dashboard_widget_data(name, static_cast<int64_t>(time_range.time_geq()),
                                                              static_cast<int64_t>(time_range.time_lt()));
    if (!widgets.is_array() || widgets.empty()) {
      return TaskOutcome::one(text_result(kElasticSearchSource, "No data returned from Elastic Search for dashboard: " + name));
    }
    std::vector<PlaybookTaskResult> results;
    // A widget whose search failed is told as such, never as a series
    // without points; when every widget failed, so did the task.
    std::vector<std::string> failed;
    for (const auto& widget : widgets) {
      const Json& data = at(widget, "data");
      // A widget counts as failed only when its data is an object whose "error" is a string. Its
      // label is the widget title, or the id when the title is empty.
      if (data.is_object() && at(data, "error").is_string()) {
        std::string title = cell(at(widget, "title"));
        if (title.empty()) title = cell(at(widget, "id"));
        failed.push_back("Error executing widget " + title + ": " + data["error"].get<std::string>());
        continue;
      }
      const Json& yaxis = at(at(widget, "configuration"), "yaxis");
      // Only the first y axis is read. A missing label becomes "Value", and the expression falls
      // back to that label.
      const Json y = yaxis.is_array() && !yaxis.empty() ? yaxis.front() : Json::object();
      std::string label = cell(at(y, "label"));
      if (label.empty()) label = "Value";
      std::string expression = cell(at(y, "field"));
      if (expression.empty()) expression = label;
      results.push_back(timeseries_result(kElasticSearchSource, label, expression, elastic_search::widget_series(widget)));
    }
    // If every widget failed, the first failure is thrown. If only some failed, their texts follow
    // the series results.
    if (results.empty() && !failed.empty()) throw ToolkitError(failed.front());
    for (const auto& text : failed) results.push_back(text_result(kElasticSearchSource, text));
    return TaskOutcome::list(std::move(results));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while executing ElasticSearch dashboard task: " + std::string(error.what()));
  }
}

TaskOutcome ElasticSearchSourceManager::execute_get_metric_for_application_transactions(
    const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
    const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  const auto& task = elastic_search_task.get_metric_for_application_transactions();
  const std::string& service = task.service_name().value();
  if (service.empty()) throw ToolkitError("Task execution Failed:: No service name provided");
  try {
    const std::string interval = interval_for(time_range, task.interval());
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Service -> {}, Interval -> {}",
                           {std::string(kFamilyWord), account_text(connector), service, interval});
    // Gets one entry per transaction, each carrying its own "series" of points, over the same
    // window, interval and account index as the service metrics.
    const Json transactions = processor->get_service_metrics_by_transaction(
        service, static_cast<int64_t>(time_range.time_geq()), static_cast<int64_t>(time_range.time_lt()), interval,
        apm_index_for_account(connector));
    if (!transactions.is_array() || transactions.empty()) {
      return TaskOutcome::one(text_result(kElasticSearchSource, "No transaction data found for service: " + service));
    }
    std::vector<PlaybookTaskResult> results;
    // Five results per transaction, grouped by transaction: three transactions give fifteen
    // results. A transaction without a name shows whatever cell gives for a missing field.
    for (const auto& transaction : transactions) {
      const std::string name = cell(at(transaction, "transaction_name"));
      for (const auto& metric : kApmMetrics) {
        const std::string title = metric.title;
        results.push_back(timeseries_result(
            kElasticSearchSource, "Transaction " + title + " - " + name,
            title + " for transaction: " + name + " in service: " + service,
            {Series{{{"transaction", name}}, metric.unit, points_for(at(transaction, "series"), metric.key)}}));
      }
    }
    return TaskOutcome::list(std::move(results));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching transaction metrics for service " + service + ": " + error.what());
  }
}

TaskOutcome ElasticSearchSourceManager::execute_get_transaction_names_by_service(
    const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
    const Connector* elastic_search_connector) const {
  const Connector& connector = require_elastic_search_connector(elastic_search_connector);
  const std::string& service = elastic_search_task.get_transaction_names_by_service().service_name().value();
  if (service.empty()) throw ToolkitError("Task execution Failed:: No service name provided");
  try {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Service -> {}",
                           {std::string(kFamilyWord), account_text(connector), service});
    // Transaction names are read over the task's window, which is passed in seconds as for the
    // other APM calls.
    const Json names = processor->get_transaction_names_by_service(
        service, static_cast<int64_t>(time_range.time_geq()), static_cast<int64_t>(time_range.time_lt()),
        apm_index_for_account(connector));
    if (!names.is_array() || names.empty()) {
      return TaskOutcome::one(text_result(kElasticSearchSource, "No transaction names found for service: " + service));
    }
    TableSpec table;
    table.raw_query = "Get transaction names for service: " + service;
    // One row per returned name, with its count shown as cell text.
    for (const auto& name : names) {
      table.rows.push_back({{"Transaction Name", cell(at(name, "transaction_name")), {}},
                            {"Count", cell(at(name, "count")), {}}});
    }
    table.total_count = table.rows.size();
    return TaskOutcome::one(logs_result(kElasticSearchSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError("Error while fetching transaction names for service " + service + ": " + error.what());
  }
}

TaskOutcome ElasticSearchSourceManager::execute_get_traces_for_service(const TimeRange& time_range,
                                                                       const ElasticSearchTask& elastic_search_task,
                                                                       const Connector* elastic_search_connector) const {
  // Service traces: the service name is required and the transaction name is an optional filter.
  return traces_outcome(*this, time_range, elastic_search_task.get_traces_for_service(), false,
                        elastic_search_connector);
}

TaskOutcome ElasticSearchSourceManager::execute_get_traces_for_transaction(
    const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
    const Connector* elastic_search_connector) const {
  // Transaction traces: the transaction name is required, and the table puts the service column
  // second.
  return traces_outcome(*this, time_range, elastic_search_task.get_traces_for_transaction(), true,
                        elastic_search_connector);
}

}  // namespace morvane::toolkit
