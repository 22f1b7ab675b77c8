// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/signoz/tools/signoz_tools.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "families/signoz/signoz_source_manager.h"
#include "core/utils/time_utils.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::SignozSourceManager;
using toolkit::SignozTask;
using toolkit::ToolkitError;

// Bounds on what the model may hand the tools.
constexpr size_t kMaxTextArg = 16 * 1024;
// This is the upper bound handed to `ToolArgs::whole` for `limit` on logs and traces; the accepted
// range is 0 to 10000.
constexpr int64_t kSignozMaxLimit = 10'000;
// 2^40 ms is about 1.1e12 ms. Multiplied by 1'000'000 that gives about 1.1e18 ns, below the int64
// maximum of about 9.2e18, so the nanosecond conversion in `signoz_trace_filter` cannot overflow.
constexpr int64_t kMaxDurationMs = int64_t{1} << 40;

// An absent key stays `nullopt`. Text longer than 16384 bytes throws a ToolkitError naming the
// key, which `run_guarded` turns into a failure answer.
std::optional<std::string> bounded_text(const OrderedJson& args, std::string_view key) {
  auto text = text_arg(args, key);
  if (text && text->size() > kMaxTextArg) throw ToolkitError(std::string(key) + " is too long");
  return text;
}


// The window handed to the executor: from `duration`, else from both ISO
// times ("Z" or no zone = UTC), else none.
std::optional<toolkit::TimeRange> signoz_window(const OrderedJson& args) {
  // `duration` wins: when it is given, `start_time` and `end_time` are not read at all.
  if (auto duration = text_arg(args, "duration")) return duration_to_window(*duration);
  const auto start = text_arg(args, "start_time");
  const auto end = text_arg(args, "end_time");
  // Giving only one of the two times yields no window. Most callers then pass a default TimeRange,
  // while the builder query throws.
  if (!start || !end) return std::nullopt;
  std::string cause;
  const auto start_seconds = toolkit::parse_iso8601(*start, toolkit::IsoNoZone::utc, cause);
  // The message quotes the text that failed to parse, not `cause`.
  if (!start_seconds) throw ToolkitError("Invalid time format: " + *start);
  const auto end_seconds = toolkit::parse_iso8601(*end, toolkit::IsoNoZone::utc, cause);
  if (!end_seconds) throw ToolkitError("Invalid time format: " + *end);
  toolkit::TimeRange range;
  // The range is half-open, from start up to but not including end, both in seconds.
  range.set_time_geq(*start_seconds);
  range.set_time_lt(*end_seconds);
  return range;
}

// Copies the raw time texts into the task's own `duration`, `start_time` and `end_time` fields
// alongside the parsed window. Each text is bounded to 16 KiB, and absent ones leave their field
// unset. Any message with those three wrapper fields fits.
template <class Message>
void set_time_fields(Message& fields, const OrderedJson& args) {
  if (auto value = bounded_text(args, "duration")) fields.mutable_duration()->set_value(*value);
  if (auto value = bounded_text(args, "start_time")) fields.mutable_start_time()->set_value(*value);
  if (auto value = bounded_text(args, "end_time")) fields.mutable_end_time()->set_value(*value);
}

// The shaped outcome as a tool answer: a TEXT that begins with a failure text
// of the family is a failure.
FamilyJson answer_of(toolkit::TaskOutcome&& outcome, const OrderedJson& echo) {
  // Moved, and kept in the toolkit's JSON: a body written as text is handed
  // on, never copied.
  FamilyJson shaped = shape_outcome(std::move(outcome));
  // Four prefixes mark a family failure. Any other TEXT, such as a "nothing found" text, is left
  // as a success.
  if (auto failure = failure_text_in(shaped, {"Failed to fetch", "Failed to execute", "Error while executing",
                                              "Error executing"})) {
    // The failure carries the found text plus the tool's echo fields.
    return tool_failure(*failure, echo);
  }
  return tool_success(std::move(shaped), echo);
}

using Fill = std::function<void(SignozTask&)>;
using Run = toolkit::TaskOutcome (SignozSourceManager::*)(const toolkit::TimeRange&, const SignozTask&,
                                                          const toolkit::Connector*) const;

// Builds a task of `type` and lets `fill` set its sub-message. It then calls the chosen executor
// through the member pointer and shapes the outcome with `answer_of`. The connector is passed by
// address and only has to outlive this call.
FamilyJson run_signoz_task(const toolkit::Connector& connector, SignozTask::TaskType type, const Fill& fill, Run run,
              const toolkit::TimeRange& window, const OrderedJson& echo) {
  // A fresh manager with default table bounds is built for every call, so no manager state is
  // shared between calls or threads.
  const SignozSourceManager manager;
  SignozTask task;
  task.set_type(type);
  fill(task);
  return answer_of((manager.*run)(window, task, &connector), echo);
}

// The message is the argument name followed by " is required", e.g. "trace_id is required", with
// the echo attached.
OrderedJson missing(std::string_view what, const OrderedJson& echo) { return tool_failure(std::string(what) + " is required", echo); }

// Escapes each backslash and single quote with a backslash, then wraps the text in single quotes.
// For example, O'Brien becomes 'O\'Brien' and a\b becomes 'a\\b'.
std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Conditions come in a fixed order (service, operation, minimum, maximum) and are joined with "
// AND ". For example, service "checkout" with min_duration_ms 250 gives "serviceName = 'checkout'
// AND durationNano >= 250000000".
std::string signoz_trace_filter(const OrderedJson& args) {
  std::vector<std::string> conditions;
  if (auto service = bounded_text(args, "service_name")) conditions.push_back("serviceName = " + sql_literal(*service));
  if (auto operation = bounded_text(args, "operation_name")) conditions.push_back("name = " + sql_literal(*operation));
  // A value of 0 is still present in the optional, so it adds "durationNano >= 0". A value outside
  // 0 to 2^40, or one that is not a whole number, throws from `ToolArgs`.
  if (auto min = ToolArgs(args).whole<int64_t>("min_duration_ms", 0, kMaxDurationMs, ToolArgWording::bounded)) {
    conditions.push_back("durationNano >= " + std::to_string(*min * 1'000'000));
  }
  if (auto max = ToolArgs(args).whole<int64_t>("max_duration_ms", 0, kMaxDurationMs, ToolArgWording::bounded)) {
    conditions.push_back("durationNano <= " + std::to_string(*max * 1'000'000));
  }
  std::string filter;
  // The separator goes only between conditions, so a single condition has no " AND " and no
  // arguments give "".
  for (const auto& condition : conditions) filter += (filter.empty() ? "" : " AND ") + condition;
  return filter;
}

// The arguments are not read: services are always listed over the last hour with an empty echo.
OrderedJson execute_signoz_fetch_services(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return to_ordered_json(run_guarded("Error fetching SignOz services: ", OrderedJson::object(), [&] {
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_SERVICES, [](SignozTask& task) { task.mutable_fetch_services(); },
                    &SignozSourceManager::execute_fetch_services, last_seconds_window(3600), OrderedJson::object());
  }));
}

OrderedJson execute_signoz_fetch_apm_metrics(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto service = text_arg(args, "service_name");
  const OrderedJson echo = {{"service_name", text_or_null(service)}};
  // A missing name is answered before the guard, so no window is parsed and no request is made.
  if (!service) return missing("service_name", echo);
  return run_guarded("Error fetching SignOz APM metrics: ", echo, [&] {
    // Parsing inside the guard turns a bad time text into a failure answer carrying the APM prefix
    // and the echo.
    const auto window = signoz_window(args);
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_APM_METRICS,
        [&](SignozTask& task) {
          auto* fields = task.mutable_fetch_apm_metrics();
          fields->mutable_service_name()->set_value(*service);
          set_time_fields(*fields, args);
        },
        &SignozSourceManager::execute_fetch_apm_metrics, window.value_or(toolkit::TimeRange()), echo);
  });
}

OrderedJson execute_signoz_fetch_logs(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto query = text_arg(args, "query");
  const OrderedJson echo = {{"query", text_or_null(query)}};
  return run_guarded("Error fetching SignOz logs: ", echo, [&] {
    const auto window = signoz_window(args);
    // The limit defaults to 100. The cast to int32 cannot narrow, since the value is at most
    // 10000.
    const int64_t limit = ToolArgs(args).whole<int64_t>("limit", 0, kSignozMaxLimit, ToolArgWording::bounded).value_or(100);
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_LOGS,
        [&](SignozTask& task) {
          auto* fields = task.mutable_fetch_logs();
          // `query` is not enforced here: without it, no filter expression is set and the request
          // is unfiltered.
          if (auto filter = bounded_text(args, "query")) fields->mutable_filter_expression()->set_value(*filter);
          fields->mutable_limit()->set_value(static_cast<int32_t>(limit));
          set_time_fields(*fields, args);
        },
        &SignozSourceManager::execute_fetch_logs, window.value_or(toolkit::TimeRange()), echo);
  });
}

OrderedJson execute_signoz_fetch_traces(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto service = text_arg(args, "service_name");
  const auto operation = text_arg(args, "operation_name");
  const OrderedJson echo = {{"service_name", text_or_null(service)}, {"operation_name", text_or_null(operation)}};
  // The guard's failure echo carries only `service_name`, while answers built by `answer_of` echo
  // both names.
  return run_guarded("Error fetching SignOz traces: ", {{"service_name", text_or_null(service)}}, [&] {
    const auto window = signoz_window(args);
    // The filter is built inside the guard, so an out-of-range or non-whole duration becomes a
    // failure answer.
    const std::string filter = signoz_trace_filter(args);
    const int64_t limit = ToolArgs(args).whole<int64_t>("limit", 0, kSignozMaxLimit, ToolArgWording::bounded).value_or(100);
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_TRACES,
        [&](SignozTask& task) {
          auto* fields = task.mutable_fetch_traces();
          // An empty filter leaves the field unset rather than sending "".
          if (!filter.empty()) fields->mutable_filter_expression()->set_value(filter);
          fields->mutable_limit()->set_value(static_cast<int32_t>(limit));
          set_time_fields(*fields, args);
        },
        &SignozSourceManager::execute_fetch_traces, window.value_or(toolkit::TimeRange()), echo);
  });
}

OrderedJson execute_signoz_fetch_logs_for_trace(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto trace_id = text_arg(args, "trace_id");
  const OrderedJson echo = {{"trace_id", text_or_null(trace_id)}};
  // The id is required before any request is built.
  if (!trace_id) return missing("trace_id", echo);
  return run_guarded("Error fetching SignOz logs for trace: ", echo, [&] {
    // The window is fixed to the last 24 hours, whatever time arguments are given.
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_LOGS_FOR_TRACE,
        [&](SignozTask& task) { task.mutable_fetch_logs_for_trace()->mutable_trace_id()->set_value(*trace_id); },
        &SignozSourceManager::execute_fetch_logs_for_trace, last_seconds_window(24 * 3600), echo);
  });
}

OrderedJson execute_signoz_fetch_dashboards(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error fetching SignOz dashboards: ", OrderedJson::object(), [&] {
    // No arguments are read, and the window is always the last hour.
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_DASHBOARDS, [](SignozTask& task) { task.mutable_fetch_dashboards(); },
                    &SignozSourceManager::execute_fetch_dashboards, last_seconds_window(3600), OrderedJson::object());
  });
}

OrderedJson execute_signoz_fetch_dashboard_details(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto dashboard_id = text_arg(args, "dashboard_id");
  const OrderedJson echo = {{"dashboard_id", text_or_null(dashboard_id)}};
  // The id is checked before the guard, so a missing id gives a plain "is required" failure.
  if (!dashboard_id) return missing("dashboard_id", echo);
  return run_guarded("Error fetching SignOz dashboard details: ", echo, [&] {
    return run_signoz_task(
        connection.connector, SignozTask::FETCH_DASHBOARD_DETAILS,
        [&](SignozTask& task) {
          // Only the id is set. The fixed last-hour window passed next is the only time input.
          task.mutable_fetch_dashboard_details()->mutable_dashboard_id()->set_value(*dashboard_id);
        },
        &SignozSourceManager::execute_fetch_dashboard_details, last_seconds_window(3600), echo);
  });
}

OrderedJson execute_signoz_fetch_alert_rules(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error fetching SignOz alert rules: ", OrderedJson::object(), [&]() -> FamilyJson {
    const toolkit::Connector& connector = connection.connector;
    SignozTask task;
    task.set_type(SignozTask::FETCH_ALERT_RULES);
    task.mutable_fetch_alert_rules();
    // Calls the executor directly instead of through `run_signoz_task`, so the outcome can be
    // inspected before `answer_of` consumes it.
    auto outcome = SignozSourceManager().execute_fetch_alert_rules(last_seconds_window(3600), task, &connector);
    // A read that failed is told as the failure, not as zero rules (its
    // body is small and held whole; a listing's is text).
    if (outcome.bulk_texts.empty()) {
      // Only an outcome without bulk texts is checked for a response error. When one is found, it
      // becomes a failure with no echo.
      if (auto error = response_error_in(shape_outcome(outcome))) return tool_failure(*error);
    }
    // Otherwise the usual prefix check decides between success and failure.
    return answer_of(std::move(outcome), OrderedJson::object());
  });
}

OrderedJson execute_signoz_builder_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  // An absent `query_data` comes back as JSON null and is refused just below.
  const OrderedJson query_data = arg(args, "query_data");
  const OrderedJson echo = {{"query_data", query_data}};
  if (query_data.is_null()) return missing("query_data", echo);
  return run_guarded("Error executing SignOz builder query: ", echo, [&] {
    const auto window = signoz_window(args);
    // Unlike the other tools, a builder query never falls back to a default TimeRange.
    if (!window) throw ToolkitError("A builder query needs a window: give duration, or both start_time and end_time");
    // A string is sent as given; any other JSON is sent as its dump. The limit is 4 × 16384 =
    // 65536 bytes of text.
    const std::string text = query_data.is_string() ? query_data.get<std::string>() : query_data.dump();
    if (text.size() > kMaxTextArg * 4) throw ToolkitError("query_data is too long");
    return run_signoz_task(
        connection.connector, SignozTask::BUILDER_QUERY,
        [&](SignozTask& task) { task.mutable_builder_query()->mutable_builder_queries()->set_value(text); },
        &SignozSourceManager::execute_builder_query, *window, echo);
  });
}

// Only `service_name` is read, for the echo. No request is ever made.
OrderedJson execute_signoz_upstream_downstream_services(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = {{"service_name", text_or_null(text_arg(args, "service_name"))}};
  // The explicit return type lets the lambda's return type be deduced even though its body only
  // throws. The throw becomes a failure answer with the dependencies prefix.
  return run_guarded("Error fetching SignOz service dependencies: ", echo, [&]() -> OrderedJson {
    throw ToolkitError(
        "SignOz service dependencies are not available: the toolkit has no operation for upstream and downstream "
        "services. Use signoz_fetch_traces with the service_name to see the services its traces call.");
  });
}

// The order and keys match `signoz_definitions`, so each definition finds its executor under the
// same dotted id.
FamilyToolRegistry signoz_tool_registry() {
  return {
      {"signoz.fetch_services", execute_signoz_fetch_services},
      {"signoz.fetch_apm_metrics", execute_signoz_fetch_apm_metrics},
      {"signoz.fetch_logs", execute_signoz_fetch_logs},
      {"signoz.fetch_traces", execute_signoz_fetch_traces},
      {"signoz.fetch_logs_for_trace", execute_signoz_fetch_logs_for_trace},
      {"signoz.fetch_dashboards", execute_signoz_fetch_dashboards},
      {"signoz.fetch_dashboard_details", execute_signoz_fetch_dashboard_details},
      {"signoz.fetch_alert_rules", execute_signoz_fetch_alert_rules},
      {"signoz.builder_query", execute_signoz_builder_query},
      {"signoz.upstream_downstream_services", execute_signoz_upstream_downstream_services},
  };
}

}  // namespace morvane::worker::tools
