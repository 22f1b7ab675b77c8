// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/sentry/tools/sentry_tools.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "families/sentry/sentry_source_manager.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::SentrySourceManager;
using toolkit::SentryTask;
using toolkit::ToolkitError;

// 24 * 3600 = 86400 seconds. This is the fixed window for issue info and projects, and the default
// window for query_issues.
constexpr int64_t kDay = 24 * 3600;
// Used whenever `limit` is absent, for both recent events and issue queries.
constexpr int64_t kDefaultLimit = 100;
// Events the model may have read in detail at once: each is one request.
constexpr int64_t kMaxLimit = 1000;

// A `duration` argument, when present, always replaces the default. For example, recent events
// without `duration` pass kSecondsPerHour and so read the last hour.
toolkit::TimeRange sentry_window(const OrderedJson& args, int64_t default_seconds) {
  if (auto duration = text_arg(args, "duration")) return duration_to_window(*duration);
  return last_seconds_window(default_seconds);
}

// Reads `limit` as a whole number in the range 1 to kMaxLimit, with `fallback` when absent. It is
// only called inside run_guarded lambdas.
int64_t limit_of(const OrderedJson& args, int64_t fallback) {
  return ToolArgs(args).whole<int64_t>("limit", 1, kMaxLimit, fallback, ToolArgWording::positive);
}


// A shaped outcome whose failure text starts with one of the three prefixes becomes a failure
// carrying `failure_echo`. Anything else, including a not-found text, is a success carrying
// `echo`. The search tools pass a smaller failure echo than their success echo.
OrderedJson answer(const toolkit::TaskOutcome& outcome, const OrderedJson& echo, const OrderedJson& failure_echo) {
  FamilyJson shaped = shape_outcome(outcome);
  if (auto failure = failure_text_in(shaped, {"Failed to fetch", "Error while executing", "Error executing"})) {
    return tool_failure(*failure, failure_echo);
  }
  return tool_success(std::move(shaped), echo);
}

// Yields, for example, "project_slug is required".
OrderedJson required_failure(std::string_view name, const OrderedJson& echo) {
  return tool_failure(std::string(name) + " is required", echo);
}

}  // namespace

// The window is always the last day, whatever `duration` the model sends.
OrderedJson execute_sentry_fetch_issue_info(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto issue_id = text_arg(args, "issue_id");
  const OrderedJson echo = {{"issue_id", text_or_null(issue_id)}};
  // A missing id answers at once, before any connector or manager is touched.
  if (!issue_id) return required_failure("issue_id", echo);
  // The lambda captures by reference, which is sound because run_guarded is called and finishes
  // within this function.
  return run_guarded("Error fetching Sentry issue info: ", echo, [&] {
    const auto& connector = connection.connector;
    SentryTask task;
    task.set_type(SentryTask::FETCH_ISSUE_INFO_BY_ID);
    task.mutable_fetch_issue_info_by_id()->mutable_issue_id()->set_value(*issue_id);
    // A fresh SentrySourceManager is built per call. Success and failure share one echo here.
    return answer(SentrySourceManager().execute_fetch_issue_info_by_id(last_seconds_window(kDay), task, &connector), echo,
                  echo);
  });
}

OrderedJson execute_sentry_fetch_recent_events(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto project_slug = text_arg(args, "project_slug");
  const auto query = text_arg(args, "query");
  // Failures echo only the slug. Successes also echo `query` (null when absent).
  const OrderedJson failure_echo = {{"project_slug", text_or_null(project_slug)}};
  const OrderedJson echo = {{"project_slug", text_or_null(project_slug)}, {"query", text_or_null(query)}};
  if (!project_slug) return required_failure("project_slug", failure_echo);
  return run_guarded("Error fetching Sentry recent events: ", failure_echo, [&] {
    const auto& connector = connection.connector;
    // The default here is one hour, against one day for query_issues.
    const auto window = sentry_window(args, kSecondsPerHour);
    SentryTask task;
    task.set_type(SentryTask::FETCH_LIST_OF_RECENT_EVENTS_WITH_SEARCH_QUERY);
    auto* search = task.mutable_fetch_list_of_recent_events_with_search_query();
    search->mutable_project_slug()->set_value(*project_slug);
    // `query` is set only when given, so an absent query leaves the field unset rather than empty.
    if (query) search->mutable_query()->set_value(*query);
    // The limit becomes the number of events analysed, and each event costs one request.
    search->mutable_max_events_to_analyse()->set_value(limit_of(args, kDefaultLimit));
    return answer(
        SentrySourceManager().execute_fetch_list_of_recent_events_with_search_query(window, task, &connector), echo,
        failure_echo);
  });
}

OrderedJson execute_sentry_fetch_projects(const toolkit::FamilyConnection& connection, const OrderedJson& /*args*/) {
  // The org slug is read from the connector outside run_guarded, so the echo can name it even when
  // the fetch fails.
  const std::string org_slug = toolkit::connector_key_text(connection.connector, core::protos::SENTRY_ORG_SLUG);
  const OrderedJson echo = {{"org_slug", org_slug}};
  return run_guarded("Error fetching Sentry projects: ", echo, [&] {
    const auto& connector = connection.connector;
    SentryTask task;
    task.set_type(SentryTask::FETCH_PROJECTS);
    // Calling the mutable accessor with no fields still marks the fetch_projects message as
    // present on the task.
    task.mutable_fetch_projects();
    return answer(SentrySourceManager().execute_fetch_projects(last_seconds_window(kDay), task, &connector), echo, echo);
  });
}

OrderedJson execute_sentry_query_issues(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto project_slug = text_arg(args, "project_slug");
  const auto query = text_arg(args, "query");
  const OrderedJson failure_echo = {{"project_slug", text_or_null(project_slug)}};
  const OrderedJson echo = {{"project_slug", text_or_null(project_slug)},
                     {"query", text_or_null(query)},
                     {"status", text_or_null(text_arg(args, "status"))}};
  if (!project_slug) return required_failure("project_slug", failure_echo);
  return run_guarded("Error querying Sentry issues: ", failure_echo, [&] {
    const auto& connector = connection.connector;
    // Defaults to the last day when `duration` is absent.
    const auto window = sentry_window(args, kDay);
    SentryTask task;
    task.set_type(SentryTask::QUERY_ISSUES);
    auto* issues = task.mutable_query_issues();
    issues->mutable_project_slug()->set_value(*project_slug);
    if (query) issues->mutable_query()->set_value(*query);
    // Unlike recent events, the limit goes into the task's `limit` field.
    issues->mutable_limit()->set_value(limit_of(args, kDefaultLimit));
    return answer(SentrySourceManager().execute_query_issues(window, task, &connector), echo, failure_echo);
  });
}

// Keys match those in sentry_definitions, in the same order.
FamilyToolRegistry sentry_tool_registry() {
  return {
      {"sentry.fetch_issue_info", execute_sentry_fetch_issue_info},
      {"sentry.fetch_recent_events", execute_sentry_fetch_recent_events},
      {"sentry.fetch_projects", execute_sentry_fetch_projects},
      {"sentry.query_issues", execute_sentry_query_issues},
  };
}

}  // namespace morvane::worker::tools
