/*
 * Registers the Grafana Loki source: one Query Logs task with its form, two connection forms, and
 * a processor built from a connector's stored keys. Running the task turns the epoch-second bounds
 * into UTC ISO text and queries Loki. It then flattens each stream into rows of its labels plus a
 * timestamp and a log line. Loki's warnings fail the task when no streams came, and are noted on
 * the result when some did. Any failure inside is rethrown as ToolkitError with a Grafana prefix.
 */
#include "families/grafana/grafana_loki_source_manager.h"

#include "families/grafana/grafana_loki_api_processor.h"
#include "families/grafana/frames.h"
#include "families/grafana/manager_support.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

using namespace grafana;
constexpr Source kLokiSource = protos::GRAFANA_LOKI;

// Each call builds a fresh processor from the connector's keys; a missing host, port or protocol
// becomes empty text, while the tenant and ssl_verify fall back to "anonymous" and "true".
std::unique_ptr<GrafanaLokiApiProcessor> loki_processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  // An absent argument set is a hard failure, not a processor with empty settings.
  if (!arguments) throw ToolkitError("No processor arguments for the Grafana Loki connector");
  return std::make_unique<GrafanaLokiApiProcessor>(
      arguments->value("host", ""), arguments->value("port", ""), arguments->value("protocol", ""),
      arguments->value("x_scope_org_id", "anonymous"), arguments->value("ssl_verify", "true"));
}

// with_ssl_verify chooses between the two connector forms; only the full one adds SSL_VERIFY after
// the four shared fields.
FormConfig loki_form(std::string name, std::string description, bool with_ssl_verify) {
  using protos::STRING;
  FormConfig config;
  config.name = std::move(name);
  config.description = std::move(description);
  auto protocol = with_default(form_field("protocol", "Protocol", STRING, false, "http or https"), "https");
  // Protocol is limited to these two string values and defaults to https.
  for (const char* choice : {"http", "https"}) {
    auto* valid = protocol.add_valid_values();
    valid->set_type(STRING);
    valid->mutable_string()->set_value(choice);
  }
  config.form_fields = {
      {"GRAFANA_LOKI_PROTOCOL", protocol},
      {"GRAFANA_LOKI_HOST", form_field("host", "Host", STRING, false, "The host without protocol or port")},
      {"GRAFANA_LOKI_PORT", with_default(form_field("port", "Port", STRING), "3100")},
      {"X_SCOPE_ORG_ID", with_default(form_field("x_scope_org_id", "X-Scope-OrgID", STRING, true), "anonymous")},
  };
  if (with_ssl_verify) {
    config.form_fields.emplace_back("SSL_VERIFY", ssl_verify_field());
  }
  return config;
}

}  // namespace

// Only QUERY_LOGS is mapped; its form shows a limit defaulting to 10, but a task saved with no
// limit still runs with kDefaultLimit.
GrafanaLokiSourceManager::GrafanaLokiSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kLokiSource;
  task_proto = &GrafanaLokiTask::default_instance();
  auto start = form_field("start_time", "Start Time", LONG, true, "Epoch seconds; by default 30 minutes ago");
  start.set_is_date_time_field(true);
  auto end = form_field("end_time", "End Time", LONG, true, "Epoch seconds; by default now");
  end.set_is_date_time_field(true);
  task_type_callable_map[GrafanaLokiTask::QUERY_LOGS] = TaskTypeEntry{
      bind(this, &GrafanaLokiSourceManager::execute_query_logs),
      {},
      protos::playbooks::PlaybookTaskResultType::LOGS,
      "Query Logs from Grafana Loki",
      "Logs",
      std::vector<protos::FormField>{
          form_field("query", "Query", STRING),
          with_default(form_field("limit", "Limit", LONG, true), int64_t{10}),
          start,
          end,
      }};
  connector_form_configs = {
      loki_form("Grafana Loki Connection (Full)", "Connect to a Loki server with certificate checks as chosen.", true),
      loki_form("Grafana Loki Connection (No SSL Verify)", "Connect to a Loki server without the SSL setting.", false),
  };
  connector_type_details = {"GRAFANA LOKI", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> GrafanaLokiSourceManager::get_connector_processor(const Connector& connector,
                                                                            const Json&) const {
  return loki_processor_for(connector);
}

TaskOutcome GrafanaLokiSourceManager::execute_query_logs(const TimeRange& time_range,
                                                        const GrafanaLokiTask& grafana_loki_task,
                                                        const Connector* grafana_loki_connector) const {
  // A null connector is refused before the try block, so its message does not get the prefix added
  // by the catch below.
  if (grafana_loki_connector == nullptr) throw ToolkitError(missing_connector_text("Grafana Loki"));
  try {
    const auto& task = grafana_loki_task.query_logs();
    const std::string query = clean_logql(task.query().value());
    // Task bounds win over the playbook window: a task start_time of 600 is used even when
    // time_geq differs.
    const std::string start = iso_utc(task.has_start_time() ? task.start_time().value() : time_range.time_geq());
    const std::string end = iso_utc(task.has_end_time() ? task.end_time().value() : time_range.time_lt());
    // A missing limit, or one of 0 or below, becomes kDefaultLimit; e.g. 50 stays 50, and 0
    // becomes 2000.
    const int64_t limit =
        task.has_limit() && task.limit().value() > 0 ? static_cast<int64_t>(task.limit().value()) : kDefaultLimit;
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}, Start_Time -> {}, End_Time -> {}",
        {"Grafana", account_text(*grafana_loki_connector), query, start, end});
    auto processor = loki_processor_for(*grafana_loki_connector);
    auto answer = processor->query(query, start, end, limit);
    // streams stays null unless the answer is an object with data.result as a list, so nothing
    // below points into a missing key.
    const Json* streams = nullptr;
    if (answer && answer->is_object() && answer->contains("data") && (*answer)["data"].is_object()) {
      const Json& data = (*answer)["data"];
      if (data.contains("result") && data["result"].is_array()) streams = &data["result"];
    }
    // Loki's warnings (a query that reached too little of the data, say)
    // are the failure when nothing came, and told beside what did.
    static const PartialAnswerSigns kQuerySigns = [] {
      PartialAnswerSigns signs;
      signs.warnings_at = "/warnings";
      return signs;
    }();
    const PartialAnswer partial =
        answer ? partial_answer("Grafana Loki", *answer, kQuerySigns) : PartialAnswer{};
    // Order matters: a partial answer with no streams throws its warning text, and only a whole
    // answer with no streams reaches the plain no-data message.
    if (!partial.whole() && (streams == nullptr || streams->empty())) throw ToolkitError(partial.text);
    if (streams == nullptr || streams->empty()) {
      return TaskOutcome::one(text_result(kLokiSource, "No data returned from Grafana Loki for query: " + query));
    }
    TableSpec table;
    table.raw_query = execute_raw_query(query);
    // total_count counts streams, not rows; two streams of 100 lines each give 2 here and 200
    // rows.
    table.total_count = streams->size();
    for (const auto& stream : *streams) {
      if (!stream.is_object()) continue;
      Row labels;
      const Json* label_object = nullptr;
      // Log streams carry labels under stream and metric results under metric; stream wins when
      // both are present, and a stream with neither still yields rows of just timestamp and log.
      if (stream.contains("stream") && stream["stream"].is_object()) {
        label_object = &stream["stream"];
      } else if (stream.contains("metric") && stream["metric"].is_object()) {
        label_object = &stream["metric"];
      }
      if (label_object != nullptr) {
        for (const auto& [name, value] : label_object->items()) labels.push_back(Column{name, cell_text(value), std::nullopt});
      }
      if (!stream.contains("values") || !stream["values"].is_array()) continue;
      // Each [timestamp, line] pair becomes its own row, starting from a copy of the stream's
      // labels; pairs with fewer than two entries are dropped.
      for (const auto& pair : stream["values"]) {
        if (!pair.is_array() || pair.size() < 2) continue;
        Row row = labels;
        row.push_back(Column{"timestamp", cell_text(pair[0]), std::nullopt});
        row.push_back(Column{"log", cell_text(pair[1]), std::nullopt});
        table.rows.push_back(std::move(row));
      }
    }
    auto result = logs_result(kLokiSource, table);
    // Warnings that came with data are attached beside the rows, not thrown.
    note_partial_answer(result, partial.text);
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Grafana task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
