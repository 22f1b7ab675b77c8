/*
 * Defines the VictoriaLogs source manager: its task type, its connector form, and how a query task
 * is run and shaped into a logs table. Each call builds a fresh processor from credentials
 * generated for the connector. execute_query_logs adds the task window and a limit only when the
 * query lacks its own, sends the query, and converts the JSON answer into rows of text cells.
 */
#include "families/victoria_logs/victoria_logs_source_manager.h"

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "families/victoria_logs/victoria_logs_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::VICTORIA_LOGS;
// The most bytes kept of a non-array answer, which is shown as one raw cell.
constexpr size_t kRawAnswerCut = 100'000;

std::unique_ptr<VictoriaLogsApiProcessor> processor_for(const Connector& connector) {
  // Throws when no credentials dictionary can be generated for the connector's type and keys.
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the VictoriaLogs connector");
  return std::make_unique<VictoriaLogsApiProcessor>(*arguments);
}

std::string cell_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

//! Cuts at a character boundary at most `limit` bytes in.
std::string cut_utf8(const std::string& text, size_t limit) {
  // Steps back from the limit while the byte there is a UTF-8 continuation byte (10xxxxxx), so a
  // multibyte character is dropped whole rather than split. For example, a limit of 2 on "aé" (3
  // bytes) ends at 1 and keeps "a".
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<Row> rows_of(const Json& answer) {
  // Rows come from a data array, else from result of any type, else from a lone text field;
  // otherwise the answer itself is taken as the list of items.
  const Json* items = &answer;
  if (answer.is_object()) {
    if (answer.contains("data") && answer["data"].is_array()) {
      items = &answer["data"];
    } else if (answer.contains("result")) {
      items = &answer["result"];
    } else if (answer.contains("text") && answer["text"].is_string()) {
      return {Row{{"text", answer["text"].get<std::string>(), std::nullopt}}};
    }
  }
  // Anything that is not an array, such as a result object, becomes one raw cell. That cell holds
  // the compact JSON, with invalid UTF-8 replaced, cut to kRawAnswerCut bytes.
  if (!items->is_array()) {
    return {Row{{"raw", cut_utf8(items->dump(-1, ' ', false, Json::error_handler_t::replace), kRawAnswerCut),
                 std::nullopt}}};
  }
  std::vector<Row> rows;
  for (const auto& item : *items) {
    Row row;
    // An object item gives one cell per key; any other item gives one value cell. Values that are
    // not strings appear as their JSON text.
    if (item.is_object()) {
      for (const auto& [name, value] : item.items()) row.push_back({name, cell_text(value), std::nullopt});
    } else {
      row.push_back({"value", cell_text(item), std::nullopt});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

VictoriaLogsSourceManager::VictoriaLogsSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &VictoriaLogsTask::default_instance();
  auto query = form_field("query", "LogsQL Query", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  // QUERY_LOGS is the one task type registered here. Its form has a multiline query and an
  // optional limit that defaults to 100.
  task_type_callable_map[VictoriaLogsTask::QUERY_LOGS] =
      TaskTypeEntry{bind(this, &VictoriaLogsSourceManager::execute_query_logs),
                    {},
                    PlaybookTaskResultType::LOGS,
                    "Query Logs (VictoriaLogs LogsQL)",
                    "Logs",
                    std::vector<protos::FormField>{query, with_default(form_field("limit", "Limit", LONG, true), 100)}};

  FormConfig config;
  config.name = "VictoriaLogs Connection";
  config.description = "Connect to a VictoriaLogs server.";
  auto protocol = with_default(form_field("protocol", "Protocol", STRING), "http");
  protocol.set_form_field_type(protos::DROPDOWN_FT);
  for (const char* value : {"http", "https"}) {
    auto* valid = protocol.add_valid_values();
    valid->set_type(STRING);
    valid->mutable_string()->set_value(value);
  }
  // The port is a text field with default "9428", so the processor's text parsing and range check
  // apply. The headers field is marked sensitive.
  config.form_fields = {
      {"VICTORIA_LOGS_PROTOCOL", protocol},
      {"VICTORIA_LOGS_HOST", form_field("host", "Host", STRING)},
      {"VICTORIA_LOGS_PORT", with_default(form_field("port", "Port", STRING, true), "9428")},
      {"VICTORIA_LOGS_HEADERS",
       sensitive(form_field("headers", "Custom Headers (JSON)", STRING, true))},
      {"SSL_VERIFY", ssl_verify_field()},
  };
  connector_form_configs = {config};
  connector_type_details = {"VICTORIA_LOGS", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> VictoriaLogsSourceManager::get_connector_processor(const Connector& connector,
                                                                              const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome VictoriaLogsSourceManager::execute_query_logs(const TimeRange& time_range, const VictoriaLogsTask& task,
                                                          const Connector* connector) const {
  // A missing connector throws before the try, so its message gets no task prefix.
  if (connector == nullptr) throw ToolkitError(missing_connector_text("VictoriaLogs"));
  try {
    const auto& query_task = task.query_logs();
    const std::string query = query_task.has_query() ? query_task.query().value() : std::string();
    // 100 matches the form's default limit.
    const int64_t limit = query_task.has_limit() ? query_task.limit().value() : 100;
    const std::string lowered = ascii_lower(query);
    std::vector<std::string> arguments;
    std::string start;
    std::string end;
    // The check runs on the lowercased query, so "_TIME:" also counts as a filter of its own.
    // Otherwise the window's bounds are sent as UTC timestamps of the form YYYY-MM-DDTHH:MM:SSZ.
    if (lowered.find("_time:") == std::string::npos) {
      start = format_utc(static_cast<int64_t>(time_range.time_geq()), "%Y-%m-%dT%H:%M:%SZ");
      end = format_utc(static_cast<int64_t>(time_range.time_lt()), "%Y-%m-%dT%H:%M:%SZ");
      arguments = {"start=" + start, "end=" + end};
    }
    std::optional<int64_t> sent_limit;
    // Likewise, a query containing "| limit" keeps its own limit and none is sent. arguments
    // records only what was added, for the shown raw query.
    if (lowered.find("| limit") == std::string::npos) {
      sent_limit = limit;
      arguments.push_back("limit=" + std::to_string(limit));
    }
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, LogsQL -> {}",
                           {"VictoriaLogs", account_text(*connector), query});
    // A new processor is built for every run.
    auto processor = processor_for(*connector);
    const Json answer = processor->query_logsql(query, sent_limit, start, end);
    if (answer.is_null()) return TaskOutcome::one(text_result(kSource, "No data returned from VictoriaLogs for query: " + query));

    TableSpec table;
    std::string joined;
    for (const auto& argument : arguments) joined += (joined.empty() ? "" : ", ") + argument;
    // For example, the query error with no filter or limit of its own gives "Execute ```error```
    // (start=..., end=..., limit=100)".
    table.raw_query = "Execute ```" + query + "``` (" + joined + ")";
    table.rows = rows_of(answer);
    // The total is the count of rows built, not a count reported by the server.
    table.total_count = table.rows.size();
    return TaskOutcome::one(logs_result(kSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing VictoriaLogs task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
