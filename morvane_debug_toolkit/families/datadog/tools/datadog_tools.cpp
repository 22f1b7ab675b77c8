// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/datadog/tools/datadog_tools.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "core/errors.h"
#include "families/datadog/datadog_api_processor.h"
#include "families/datadog/datadog_source_manager.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/task_results.h"
#include "worker/logging.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::DatadogApiProcessor;
using toolkit::DatadogSourceManager;
using toolkit::DatadogTask;
using toolkit::ToolkitError;

// The fallback window: the hour before now.
constexpr int64_t kDefaultWindowSeconds = 3600;
// Only the first five queries of a widget are run; the rest are dropped.
constexpr size_t kMaxWidgetQueries = 5;
// Upper bound handed to ToolArgs for limit and monitor_id, so any uint64_t value passes its range
// check.
constexpr uint64_t kMostWhole = std::numeric_limits<uint64_t>::max();
// Per widget query, at most ten series are read; all are still counted.
constexpr size_t kMaxWidgetSeries = 10;

// The APM tool's metrics, in the order in which they are tried.
constexpr std::array<std::string_view, 15> kApmMetrics = {
    "trace.http.request.hits",     "trace.http.request.errors",     "trace.http.request.duration",
    "trace.django.request.hits",   "trace.django.request.errors",   "trace.django.request.duration",
    "trace.flask.request.hits",    "trace.flask.request.errors",    "trace.flask.request.duration",
    "trace.celery.task.hits",      "trace.celery.task.errors",      "trace.celery.task.duration",
    "trace.span.hits",             "trace.span.errors",             "trace.span.duration",
};

// Builds the HTTP processor from the connector's arguments, with empty text for any key that is
// absent.
DatadogApiProcessor datadog_processor_of(const toolkit::FamilyConnection& connection) {
  const FamilyJson arguments = processor_arguments_of(connection.connector);
  DatadogApiProcessor processor(arguments.value("dd_app_key", ""), arguments.value("dd_api_key", ""),
                                arguments.value("dd_api_domain", ""));
  // A tool's requests share one deadline, as a task's do.
  processor.set_deadline(toolkit::CallDeadline(toolkit::kTaskDeadline));
  return processor;
}

// With with_times false, start_time and end_time are ignored and only duration can set the window.
// Example of the fallback: at now 1000000 it answers [996400, 1000000).
TimeRange datadog_tool_window(const FamilyJson& args, bool with_times = true) {
  const FamilyJson none;
  auto window = datadog_window(with_times ? arg(args, "start_time") : none, with_times ? arg(args, "end_time") : none,
                               arg(args, "duration"));
  if (window) return *window;
  TimeRange range;
  const int64_t now = now_epoch_seconds();
  range.set_time_geq(now - kDefaultWindowSeconds);
  range.set_time_lt(now);
  return range;
}

// Throws "<key> is required" when text_arg finds no text, e.g. "query is required".
std::string required_text(const FamilyJson& args, std::string_view key) {
  auto text = text_arg(args, key);
  if (!text) throw ToolkitError(std::string(key) + " is required");
  return *text;
}

// Runs one task of the manager over `window`.
toolkit::TaskOutcome run_datadog_task(const toolkit::FamilyConnection& connection, const TimeRange& window,
                              const DatadogTask& task) {
  // The connector's address is handed to the executor, so it must outlive the call; it lives in
  // the caller's connection.
  const toolkit::Connector& connector = connection.connector;
  // A fresh manager of kind DATADOG per call; its task map decides which task types the tools can
  // run.
  const DatadogSourceManager manager;
  const auto entry = manager.task_type_callable_map.find(task.type());
  if (entry == manager.task_type_callable_map.end()) throw ToolkitError("Unsupported Datadog task");
  return entry->second.executor(window, task, &connector);
}

// Any member as text: "" for a non-object, a missing member or null; a string as is; anything else
// dumped, so a numeric 42 becomes "42".
std::string member_text(const FamilyJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// A log's row as the object the tool answers: a member per column, in the
// order of their names, without the columns the log left empty (no text,
// no tags, no attributes), which would only repeat the names of fields it
// lacks on every row.
void append_log_record(std::string& out, const toolkit::Row& row) {
  // Pointers into the row, so the values are sorted without being copied.
  std::vector<const toolkit::Column*> columns;
  columns.reserve(row.size());
  for (const auto& column : row) {
    const std::string& value = column.value;
    if (value.empty() || (column.name == "tags" && value == "[]") || (column.name == "attributes" && value == "{}")) {
      continue;
    }
    columns.push_back(&column);
  }
  // Sorting by name makes every record list its columns in the same order, e.g. a row with id
  // "abc", status "error" and an empty message gives {"id": "abc", "status": "error"}.
  std::sort(columns.begin(), columns.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  const auto append = [&out](std::string_view text) {
    // A value the writer refuses is written again after to_valid_utf8.
    if (!append_ascii_json_string(out, text)) append_ascii_json_string(out, to_valid_utf8(text));
  };
  out += '{';
  for (const auto* column : columns) {
    // Pointer comparison: only the first kept column gets no separator; a row with none left gives
    // "{}".
    if (column != columns.front()) out += ", ";
    append(column->name);
    out += ": ";
    append(column->value);
  }
  out += '}';
}

// The text of a TEXT result, "" when the result has none.
std::string text_output(const FamilyJson& result) {
  if (!result.is_object() || !result.contains("text")) return {};
  return member_text(result["text"], "output");
}

// A 403 that says the rate limit was reached is no missing permission.
bool is_rate_limited(const http::Response& response) {
  const auto remaining = response.header("X-RateLimit-Remaining");
  // A 429, or a remaining count of "0" after trimming, e.g. " 0 ".
  return response.status == 429 || (remaining && trim(*remaining) == "0");
}

// What a failure of the shared answer check tells: for a key without the
// scope the call needs (Datadog's 403 that is no rate limit), that scope
// first and then Datadog's words.
std::string refusal_text(const http::Response& response, const ToolkitError& error, std::string_view what,
                         std::string_view scope) {
  // Otherwise the error's own text comes back unchanged, which is how callers tell the two cases
  // apart: text != error.what() means a refused scope. Example: "API key lacks permission for
  // dashboards. Required scope: dashboards_read (<Datadog's words>)".
  if (response.status != 403 || is_rate_limited(response)) return error.what();
  return "API key lacks permission for " + std::string(what) + ". Required scope: " + std::string(scope) + " (" +
         error.what() + ")";
}

// The window's bounds in epoch seconds, end exclusive.
FamilyJson time_range_of(const TimeRange& window) {
  return {{"start", window.time_geq()}, {"end", window.time_lt()}};
}

// GET /api/v1/query over the window.
http::Response metric_query(const DatadogApiProcessor& processor, const TimeRange& window, const std::string& query) {
  // from and to are the window's bounds in epoch seconds.
  auto request = processor.api_request("GET", {"api", "v1", "query"});
  request.url.query("from", std::to_string(window.time_geq()))
      .query("to", std::to_string(window.time_lt()))
      .query("query", query);
  return processor.send(std::move(request));
}

// The answer's series, read in place one at a time (at most `most`): only
// Datadog's own list of series (empty or not) is an answer; any other throws
// naming the status and Datadog's words, `response` left as it came.
toolkit::AnswerItems series_in(http::Response&& response,
                               std::size_t most = std::numeric_limits<std::size_t>::max()) {
  // Wraps the shared check with Datadog's name and the "series" member; callers read `response`
  // again after a throw, which is why it is left as it came.
  return toolkit::vendor_items_or_throw(std::move(response), "Datadog", "a list of series", {{"series"}, most});
}

bool has_parenthesis(std::string_view term) {
  return term.find('(') != std::string_view::npos || term.find(')') != std::string_view::npos;
}

// Terms kept as written: field:value pairs, quoted phrases, the upper-case operators AND, OR and
// NOT, grouped terms, negations such as -foo (a lone "-" is quoted), and wildcards with * or ?.
// Anything else, lower-case "and" included, is quoted.
bool stays_unquoted(std::string_view term) {
  if (term.find(':') != std::string_view::npos) return true;
  if (term.size() >= 2 && term.front() == '"' && term.back() == '"') return true;
  if (term == "AND" || term == "OR" || term == "NOT") return true;
  if (has_parenthesis(term)) return true;
  if (term.size() > 1 && term.front() == '-') return true;
  return term.find('*') != std::string_view::npos || term.find('?') != std::string_view::npos;
}

}  // namespace

// Example: `service:web, timeout` becomes `service:web "timeout"`; the comma turns into a blank,
// the field pair stays, the bare word is quoted, and terms are joined by single spaces.
std::string normalize_datadog_log_query(std::string_view query) {
  std::string spaced(query);
  for (char& c : spaced) {
    // Commas become spaces everywhere, inside quoted phrases too, since this runs before quotes
    // are looked at.
    if (c == ',') c = ' ';
  }
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::string normalized;
  size_t start = 0;
  // Each pass takes one term; first is a non-blank, so last always moves past it and the loop
  // advances.
  while (start < spaced.size()) {
    const size_t first = spaced.find_first_not_of(kBlanks, start);
    if (first == std::string::npos) break;
    // A term runs to the next blank outside double quotes, so that a quoted
    // phrase stays one term ("payment failed", service:"web app").
    size_t last = first;
    bool quoted = false;
    for (; last < spaced.size(); ++last) {
      const char c = spaced[last];
      // Inside quotes a backslash takes the next character with it, so \" does not close the
      // phrase; an unclosed quote runs the term to the end of the query.
      if (quoted && c == '\\' && last + 1 < spaced.size()) {
        ++last;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && kBlanks.find(c) != std::string_view::npos) {
        break;
      }
    }
    const std::string_view term(spaced.data() + first, last - first);
    if (!normalized.empty()) normalized += ' ';
    if (stays_unquoted(term)) {
      normalized += term;
    } else {
      normalized += '"';
      normalized += term;
      normalized += '"';
    }
    start = last;
  }
  return normalized;
}

// Runs the log search through the manager's row callback, writing each log straight into a JSON
// array text; the shaped outcome then decides between the logs, a TEXT message and a failure.
OrderedJson execute_datadog_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"query", arg(args, "query")}};
  // Moved into the worker's JSON: the logs' text is never held twice.
  return to_ordered_json(run_guarded("❌ Datadog log query failed: ", echo, [&]() -> FamilyJson {
    // A missing query becomes "", which normalizes to "".
    const std::string query = normalize_datadog_log_query(text_arg(args, "query").value_or(""));
    DatadogTask task;
    task.set_type(DatadogTask::LOG_QUERY_EXECUTION);
    auto* log = task.mutable_log_query_execution();
    log->mutable_query()->set_value(query);
    // Defaults to 100 when limit is absent.
    const uint64_t limit = ToolArgs(args).whole<uint64_t>("limit", 0, kMostWhole, uint64_t{100}, ToolArgWording::whole);
    log->mutable_limit()->set_value(static_cast<int64_t>(limit));
    // Each log becomes an object of its columns, written as text as the
    // answer is read: a page of many logs is never a tree, nor held as the
    // result's rows beside the objects. Pieces of a megabyte are given back
    // to the system as they are joined, before the worker writes its line.
    toolkit::JsonArrayText records(1 << 20);
    const DatadogSourceManager manager;
    FamilyJson shaped = shape_outcome(manager.log_query_rows(
        datadog_tool_window(args), task, &connection.connector,
        [&records](const toolkit::Row& row) { append_log_record(records.add(), row); }));
    // A shaped outcome carrying an error member fails the tool with that text.
    if (const auto error = member_text(shaped, "error"); !error.empty()) return tool_failure(error, echo);
    const std::string type = member_text(shaped, "type");
    if (type == "LOGS") {
      // total_count may come as a number or a string; member_text gives its text either way.
      const std::string total = member_text(shaped.value("logs", FamilyJson()), "total_count");
      const FamilyJson cut = shaped.value("/metadata/cut"_json_pointer, FamilyJson());
      const FamilyJson partial = shaped.value("/metadata/partial_answer"_json_pointer, FamilyJson());
      // Frees the shaped tree before the records become the answer's data.
      shaped = nullptr;
      const std::size_t count = records.count();
      FamilyJson answer = tool_success(json_text_value<FamilyJson>(records.take()), echo);
      // With no total from Datadog, the number of records written stands in, e.g. 37 logs give 37.
      answer["total_count"] = total.empty() ? FamilyJson(count) : FamilyJson(std::stoull(total));
      if (cut.is_string()) answer["cut"] = cut;
      if (partial.is_string()) answer["partial_answer"] = partial;
      return answer;
    }
    // No logs is a success with empty data and Datadog's message, or "No logs found" when it gave
    // none.
    if (type == "TEXT") {
      FamilyJson answer = tool_success(FamilyJson::array(), echo);
      const std::string text = text_output(shaped);
      answer["message"] = text.empty() ? "No logs found" : text;
      return answer;
    }
    return tool_failure("Unexpected result type: " + type, echo);
  }));
}

// Runs the span task through the manager; a limit left out becomes 100, and a cursor is passed
// only when given.
OrderedJson execute_datadog_span_search(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"query", arg(args, "query")}};
  return run_guarded("❌ Datadog span search failed: ", echo, [&]() -> FamilyJson {
    DatadogTask task;
    task.set_type(DatadogTask::SPAN_SEARCH_EXECUTION);
    auto* spans = task.mutable_span_search_execution();
    spans->mutable_query()->set_value(text_arg(args, "query").value_or(""));
    spans->mutable_limit()->set_value(
        ToolArgs(args).whole<uint64_t>("limit", 0, kMostWhole, uint64_t{100}, ToolArgWording::whole));
    if (auto cursor = text_arg(args, "cursor")) spans->mutable_cursor()->set_value(*cursor);
    const auto outcome = run_datadog_task(connection, datadog_tool_window(args), task);
    // An outcome with no results at all fails with a hint about the apm_retention_filter_read
    // scope.
    if (outcome.results.empty()) {
      return tool_failure(
          "Span search returned no results. API key may lack required permissions (apm_retention_filter_read).",
          echo);
    }
    const FamilyJson shaped = shape_outcome(outcome);
    if (auto error = member_text(shaped, "error"); !error.empty()) return tool_failure(error, echo);
    // Unlike the log query, a TEXT result here is a failure.
    if (member_text(shaped, "type") == "TEXT") {
      const std::string text = text_output(shaped);
      return tool_failure(text.empty() ? "Span search failed" : text, echo);
    }
    // The single shaped outcome is wrapped as a one-element array.
    return tool_success(FamilyJson::array({shaped}), echo);
  });
}

OrderedJson execute_datadog_generic_metric_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"query", arg(args, "query")}};
  return run_guarded("❌ Datadog generic metric query failed: ", echo, [&]() -> FamilyJson {
    DatadogTask task;
    task.set_type(DatadogTask::GENERIC_QUERY);
    task.mutable_generic_query()->mutable_query()->set_value(required_text(args, "query"));
    // Every call sends interval 300; the tool has no argument for it.
    task.mutable_generic_query()->mutable_interval()->set_value(300);
    const auto outcome = run_datadog_task(connection, datadog_tool_window(args), task);
    if (outcome.results.empty()) return tool_failure("Generic query returned no results", echo);
    return tool_success(shape_outcome(outcome), echo);
  });
}

OrderedJson execute_datadog_fetch_dashboards(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error fetching Datadog dashboards: ", FamilyJson::object(), [&]() -> FamilyJson {
    DatadogTask task;
    task.set_type(DatadogTask::FETCH_DASHBOARDS);
    task.mutable_fetch_dashboards();
    // The window ignores start_time and end_time; only duration counts.
    return tool_success(shape_outcome(run_datadog_task(connection, datadog_tool_window(args, false), task)));
  });
}

OrderedJson execute_datadog_list_monitors(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error listing Datadog monitors: ", FamilyJson::object(), [&]() -> FamilyJson {
    DatadogTask task;
    task.set_type(DatadogTask::LIST_MONITORS);
    auto* list = task.mutable_list_monitors();
    if (auto tags = text_arg(args, "monitor_tags")) list->mutable_monitor_tags()->set_value(*tags);
    return tool_success(shape_outcome(run_datadog_task(connection, datadog_tool_window(args, false), task)));
  });
}

OrderedJson execute_datadog_get_monitor_details(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"monitor_id", arg(args, "monitor_id")}};
  return run_guarded("Error getting Datadog monitor details: ", echo, [&]() -> FamilyJson {
    DatadogTask task;
    task.set_type(DatadogTask::GET_MONITOR_DETAILS);
    auto* details = task.mutable_get_monitor_details();
    // The id is set only when ToolArgs reads monitor_id as a whole number; otherwise the task goes
    // out without one.
    if (auto id = ToolArgs(args).whole<uint64_t>("monitor_id", 0, kMostWhole, ToolArgWording::whole)) {
      details->mutable_monitor_id()->set_value(*id);
    }
    return tool_success(shape_outcome(run_datadog_task(connection, datadog_tool_window(args, false), task)), echo);
  });
}

// Queries each fixed APM metric for one service and environment straight over HTTP, writing each
// series as text as it is read.
OrderedJson execute_datadog_apm_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"service_name", arg(args, "service_name")}};
  return run_guarded("❌ Datadog APM query failed: ", echo, [&]() -> FamilyJson {
    const std::string service = required_text(args, "service_name");
    // Only the first comma-separated environment is used: "staging, prod" gives "staging", and ",
    // prod" leaves "prod".
    std::string env = "prod";
    if (auto environments = text_arg(args, "environments")) {
      const std::string_view list = *environments;
      const auto first = trim(list.substr(0, list.find(',')));
      if (!first.empty()) env = std::string(first);
    }
    const TimeRange window = datadog_tool_window(args);
    const auto processor = datadog_processor_of(connection);
    toolkit::JsonArrayText data(1 << 20);
    size_t found = 0;
    // A metric whose query failed is skipped; when none answered at all, the
    // first failure is the answer (a refused key is not "no APM metrics").
    // A rate limit or a vendor that does not answer ends the round: the
    // metrics after it would meet the same.
    std::optional<std::string> first_failure;
    size_t answered = 0;
    for (const auto metric : kApmMetrics) {
      // E.g. "avg:trace.http.request.hits{service:checkout,env:prod}".
      const std::string query = "avg:" + std::string(metric) + "{service:" + service + ",env:" + env + "}";
      http::Response response;
      try {
        response = metric_query(processor, window, query);
      } catch (const ToolkitError& error) {
        if (!first_failure) first_failure = error.what();
        break;
      }
      toolkit::AnswerItems series;
      try {
        series = series_in(std::move(response));
      } catch (const ToolkitError& error) {
        const std::string text = refusal_text(response, error, "timeseries queries", "timeseries_query");
        // A refused scope fails the whole tool at once with the scope text; response was left
        // intact by series_in, so refusal_text can read its status and headers.
        if (text != error.what()) return tool_failure(text, echo);
        if (!first_failure) first_failure = error.what();
        // Other failures are remembered and the next metric is tried, unless Datadog signalled a
        // rate limit.
        if (is_rate_limited(response)) break;
        continue;
      }
      ++answered;
      // An empty series list still counts as answered, but not as found; found counts metrics with
      // any series, not series.
      if (series.empty()) continue;
      ++found;
      // Each series is written as text as it is read: the points of many
      // series are never one tree.
      series.for_each([&](FamilyJson& one) {
        // Non-object entries are skipped; display_name falls back to the metric and scope to
        // "service:<name>".
        if (!one.is_object()) return;
        const auto points = one.find("pointlist");
        const FamilyJson entry = {{"metric", metric},
                                  {"display_name", one.value("display_name", FamilyJson(std::string(metric)))},
                                  {"scope", one.value("scope", FamilyJson("service:" + service))},
                                  {"pointlist", points != one.end() ? std::move(*points) : FamilyJson::array()},
                                  {"query", query}};
        toolkit::append_json_text_form(data.add(), entry);
      });
    }
    // When some metric answered, earlier failures are dropped and the answer rests on what was
    // found.
    if (answered == 0 && first_failure) return tool_failure(*first_failure, echo);
    if (found == 0) {
      FamilyJson answer = tool_success(FamilyJson::array(), echo);
      answer["message"] = "No APM metrics found for service '" + service + "' in env '" + env +
                          "'. Try using datadog.generic_metric_query with a specific metric like "
                          "'avg:trace.YOUR_FRAMEWORK.request.hits{service:" +
                          service + ",env:" + env + "}'";
      answer["environment"] = env;
      FamilyJson tried = FamilyJson::array();
      // metrics_tried holds only the first five entries of kApmMetrics, from
      // trace.http.request.hits to trace.django.request.errors.
      for (size_t i = 0; i < 5; ++i) tried.push_back(kApmMetrics[i]);
      answer["metrics_tried"] = tried;
      return answer;
    }
    FamilyJson answer = tool_success(json_text_value<FamilyJson>(data.take()), echo);
    answer["environment"] = env;
    answer["metrics_found"] = found;
    answer["time_range"] = time_range_of(window);
    return answer;
  });
}

// Asks the Service Catalog for the service's dependencies; when Datadog reports the service
// missing, downstream services are derived from span aggregates instead, and upstream stays empty.
OrderedJson execute_datadog_get_upstream_downstream_services(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"service_name", arg(args, "service_name")}};
  return run_guarded("Error getting Datadog service dependencies: ", echo, [&]() -> FamilyJson {
    const std::string service = required_text(args, "service_name");
    const auto environment = text_arg(args, "environment");
    const auto processor = datadog_processor_of(connection);
    auto request = processor.api_request("GET", {"api", "v2", "services", service, "dependencies"});
    if (environment) request.url.query("env", *environment);
    const auto response = processor.send(std::move(request));
    // A service the catalog does not hold is derived from span data below;
    // every other answer than the catalog's own is the failure.
    if (!DatadogApiProcessor::names_missing_one(response)) {
      FamilyJson dependencies;
      try {
        dependencies =
            toolkit::vendor_answer_or_throw(response, "Datadog", "the service's dependencies", toolkit::is_json_object);
      } catch (const ToolkitError& error) {
        const std::string text = refusal_text(response, error, "Service Catalog", "services_read");
        if (text != error.what()) return tool_failure(text, echo);
        throw;
      }
      FamilyJson answer = tool_success(std::move(dependencies), echo);
      answer["environment"] = environment ? FamilyJson(*environment) : FamilyJson(nullptr);
      return answer;
    }
    // Only duration sets this window; start_time and end_time are ignored.
    const TimeRange window = datadog_tool_window(args, false);
    FamilyJson downstream = FamilyJson::array();
    try {
      auto aggregate = processor.api_request("POST", {"api", "v2", "spans", "events", "aggregate"});
      aggregate.body = http::Body::json(
          {{"data",
            {{"attributes",
              {{"filter",
                {{"from", std::to_string(window.time_geq()) + "000"},
                 {"to", std::to_string(window.time_lt()) + "000"},
                 {"query", "service:" + service}}},
               {"group_by", FamilyJson::array({{{"facet", "@peer.service"}, {"limit", 100}}})}}},
             {"type", "aggregate_request"}}}});
      const FamilyJson parsed = toolkit::vendor_answer_or_throw(processor.send(std::move(aggregate)), "Datadog",
                                                                "span buckets", toolkit::is_json_object);
      const FamilyJson buckets = parsed.value("data", FamilyJson::array());
      for (const auto& bucket : buckets.is_array() ? buckets : FamilyJson::array()) {
        const auto by = bucket.is_object() ? bucket.value("attributes", FamilyJson::object()).value("by", FamilyJson())
                                           : FamilyJson();
        const std::string peer = member_text(by, "@peer.service");
        // Peers with no name and the service itself are left out.
        if (!peer.empty() && peer != service) downstream.push_back(peer);
      }
    } catch (const std::exception& error) {
      // No span data to derive from is no answer, not "no dependencies".
      worker_log().error(std::string("Failed to query downstream services: ") + error.what());
      return tool_failure(std::string("Failed to query downstream services: ") + error.what(), echo);
    }
    FamilyJson answer = tool_success({{"service_name", service},
                                      {"downstream_services", downstream},
                                      {"upstream_services", FamilyJson::array()},
                                      {"note", "Derived from APM span data. For complete dependency info, configure "
                                               "Service Catalog."}},
                                     echo);
    answer["environment"] = environment ? FamilyJson(*environment) : FamilyJson(nullptr);
    return answer;
  });
}

// Fetches one dashboard, picks its widgets (one id or all), collects each widget's metric queries
// and runs up to five per widget over the window.
OrderedJson execute_datadog_dashboard_widget_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const FamilyJson echo = {{"dashboard_id", arg(args, "dashboard_id")}};
  return run_guarded("Error querying Datadog dashboard widget: ", echo, [&]() -> FamilyJson {
    const std::string id = required_text(args, "dashboard_id");
    const auto widget_id = text_arg(args, "widget_id");
    const TimeRange window = datadog_tool_window(args);
    const auto processor = datadog_processor_of(connection);
    const auto response = processor.send(processor.api_request("GET", {"api", "v1", "dashboard", id}));
    // A missing dashboard is a failure naming its id, not an empty answer.
    if (DatadogApiProcessor::names_missing_one(response)) {
      return tool_failure("Dashboard '" + id + "' not found", echo);
    }
    FamilyJson dashboard;
    try {
      dashboard = toolkit::vendor_answer_or_throw(response, "Datadog", "a dashboard", toolkit::is_json_object);
    } catch (const ToolkitError& error) {
      const std::string text = refusal_text(response, error, "dashboards", "dashboards_read");
      // A refused scope gives the scope text; any other failure is prefixed with "Failed to fetch
      // dashboard: ".
      return tool_failure(text != error.what() ? text : "Failed to fetch dashboard: " + text, echo);
    }
    const std::string title = member_text(dashboard, "title");
    FamilyJson widgets = dashboard.value("widgets", FamilyJson::array());
    // A dashboard without a widget list is a success with empty data and a message.
    if (!widgets.is_array() || widgets.empty()) {
      FamilyJson answer = tool_success(FamilyJson::array(), echo);
      answer["message"] = "Dashboard has no widgets";
      answer["dashboard_title"] = title;
      return answer;
    }
    if (widget_id) {
      FamilyJson chosen = FamilyJson::array();
      for (const auto& widget : widgets) {
        // Ids are compared as text, so a numeric id 123 matches "123"; duplicates are all kept.
        if (member_text(widget, "id") == *widget_id) chosen.push_back(widget);
      }
      if (chosen.empty()) return tool_failure("Widget ID " + *widget_id + " not found in dashboard", echo);
      widgets = std::move(chosen);
    }
    FamilyJson results = FamilyJson::array();
    for (const auto& widget : widgets) {
      if (!widget.is_object()) continue;
      const std::string wid = member_text(widget, "id");
      const FamilyJson definition = widget.value("definition", FamilyJson::object());
      // Missing type and title fall back to "unknown" and "Widget <id>".
      const std::string type = member_text(definition, "type").empty() ? "unknown" : member_text(definition, "type");
      const std::string wtitle =
          member_text(definition, "title").empty() ? "Widget " + wid : member_text(definition, "title");
      std::vector<std::string> queries;
      // Each request gives its "q" text when present, otherwise the "query" text of each of its
      // "queries".
      for (const auto& request : definition.value("requests", FamilyJson::array())) {
        if (!request.is_object()) continue;
        if (auto q = member_text(request, "q"); !q.empty()) {
          queries.push_back(q);
        } else {
          for (const auto& query : request.value("queries", FamilyJson::array())) {
            if (auto text = member_text(query, "query"); !text.empty()) queries.push_back(text);
          }
        }
      }
      // The widget's id as Datadog gave it, so a numeric id stays numeric.
      const FamilyJson widget_number = widget.contains("id") ? widget["id"] : FamilyJson(nullptr);
      if (queries.empty()) {
        results.push_back({{"widget_id", widget_number},
                           {"widget_title", wtitle},
                           {"widget_type", type},
                           {"data", nullptr},
                           {"note", "No metric queries found in widget"}});
        continue;
      }
      FamilyJson query_results = FamilyJson::array();
      // The inner catch marks a failed query with "Query failed: "; the outer one catches any
      // other exception with its plain text, and in both cases the next query still runs.
      for (size_t i = 0; i < queries.size() && i < kMaxWidgetQueries; ++i) {
        try {
          // The first series alone are read; the rest are counted.
          toolkit::AnswerItems series;
          try {
            series = series_in(metric_query(processor, window, queries[i]), kMaxWidgetSeries);
          } catch (const ToolkitError& error) {
            query_results.push_back({{"query", queries[i]}, {"error", std::string("Query failed: ") + error.what()}});
            continue;
          }
          const std::size_t count = series.listed();
          query_results.push_back({{"query", queries[i]}, {"series_count", count}, {"series", series.take_list()}});
        } catch (const std::exception& error) {
          query_results.push_back({{"query", queries[i]}, {"error", error.what()}});
        }
      }
      results.push_back(
          {{"widget_id", widget_number}, {"widget_title", wtitle}, {"widget_type", type}, {"data", query_results}});
    }
    FamilyJson answer = tool_success(results, echo);
    answer["dashboard_title"] = title;
    // Counts every result, widgets without queries included.
    answer["widget_count"] = results.size();
    answer["time_range"] = time_range_of(window);
    return answer;
  });
}

// Keys match those of datadog_definitions, one executor per tool.
FamilyToolRegistry datadog_tool_registry() {
  return {
      {"datadog.apm_query", execute_datadog_apm_query},
      {"datadog.log_query", execute_datadog_log_query},
      {"datadog.span_search", execute_datadog_span_search},
      {"datadog.generic_metric_query", execute_datadog_generic_metric_query},
      {"datadog.fetch_dashboards", execute_datadog_fetch_dashboards},
      {"datadog.list_monitors", execute_datadog_list_monitors},
      {"datadog.get_monitor_details", execute_datadog_get_monitor_details},
      {"datadog.get_upstream_downstream_services", execute_datadog_get_upstream_downstream_services},
      {"datadog.dashboard_widget_query", execute_datadog_dashboard_widget_query},
  };
}

}  // namespace morvane::worker::tools
