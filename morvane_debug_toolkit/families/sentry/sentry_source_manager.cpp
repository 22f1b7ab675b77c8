/*
 * Implements the Sentry source manager. The constructor registers five task types, each bound to
 * an executor with its result type and form fields, plus the API-key connector form. Each executor
 * checks for a connector and builds a processor whose requests share one task deadline. It logs
 * the downstream request and turns the processor's answers into API-response, table or logs
 * results, with a web link in the metadata. The recent-events search is the heavy path: it lists
 * issues, reads their events on a small thread pool, counts them per issue, samples at most
 * max_events at random and fetches details for each sampled event. The sample's seed comes from a
 * process-wide slot that tests can fix.
 */
#include "families/sentry/sentry_source_manager.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/http/url.h"
#include "common/text.h"
#include "families/sentry/sentry_api_processor.h"
#include "families/sentry/event_shapes.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using sentry::column_text;
constexpr Source kSource = protos::SENTRY;
constexpr std::string_view kFamilyWord = "Sentry";
// Used both as the form default and whenever the task gives no positive max_events_to_analyse.
constexpr int64_t kDefaultMaxEvents = 10;

// Guards sample_seed, which set_sample_seed_for_testing writes and next_seed reads from any
// thread.
std::mutex seed_mutex;
std::optional<uint64_t> sample_seed;

// Returns the fixed test seed when one is set, else a fresh value from std::random_device, so
// without a test seed each search draws a different sample.
uint64_t next_seed() {
  std::lock_guard lock(seed_mutex);
  if (sample_seed) return *sample_seed;
  return std::random_device{}();
}

// Reads api_key and org_slug from the connector's credentials dict. A missing key becomes an empty
// string, while having no credentials at all throws.
std::unique_ptr<SentryApiProcessor> processor_without_deadline(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Sentry connector");
  return std::make_unique<SentryApiProcessor>(arguments->value("api_key", ""), arguments->value("org_slug", ""));
}

//! A task's processor: its requests share one deadline.
std::unique_ptr<SentryApiProcessor> processor_for(const Connector& connector) {
  auto processor = processor_without_deadline(connector);
  processor->set_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// Returns the named member, or a reference to one shared null Json when the value is not an object
// or lacks the key, so callers can look up without checks. The static keeps that reference valid
// after return.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Gives milliseconds since the epoch for an ISO-8601 string member, or -1 when it is missing, not
// a string or fails to parse. For example, a value parsing to 1700000000 seconds gives
// 1700000000000. Callers compare the result with window bounds, so -1 falls below any non-negative
// start.
int64_t time_ms(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) return -1;
  std::string cause;
  const auto seconds = parse_iso8601(value.get_ref<const std::string&>(), IsoNoZone::utc, cause);
  return seconds ? *seconds * 1000 : -1;
}

std::string encoded(std::string_view text) { return http::percent_encode(text); }

//! The organisation's issue list for a project: the project id (else its
//! slug), the query, then the window or the stats period.
std::string issue_list_link(const SentryApiProcessor& processor, const std::string& project,
                            const std::string& query, const std::string& start, const std::string& end,
                            const std::string& stats_period) {
  // Without a web base no link is made, and the empty string flows into the link metadata.
  if (processor.web_base().empty()) return {};
  std::string link = processor.web_base() + "/issues/?project=" + encoded(project);
  if (!query.empty()) link += "&query=" + encoded(query);
  link += "&referrer=issue-list&sort=date";
  // The explicit window is used only when both ends are set; otherwise the stats period is used,
  // with 1h when none is given. For example, project "42" with no window gives
  // .../issues/?project=42&referrer=issue-list&sort=date&statsPeriod=1h.
  if (!start.empty() && !end.empty()) {
    link += "&start=" + encoded(start) + "&end=" + encoded(end) + "&utc=true";
  } else {
    link += "&statsPeriod=" + encoded(stats_period.empty() ? "1h" : stats_period);
  }
  return link;
}

// Follows the same rule as issue_list_link: the result is empty when the processor has no web
// base.
std::string page_link(const SentryApiProcessor& processor, const std::string& path) {
  return processor.web_base().empty() ? std::string() : processor.web_base() + path;
}

//! An event an issue lists, as much of it as the search keeps: the events
//! of a listing are never held as trees.
struct EventMark {
  std::string event_id;
  int64_t created_ms = 0;
  // This is an index into the issues vector, not an id, so the id is looked up only where it is
  // needed.
  std::size_t issue = 0;  //!< its issue's index
};

// One slot per issue, holding its in-window events or the error that stopped its read.
struct IssueEvents {
  std::vector<EventMark> events;
  std::optional<std::string> error;
};

//! Each issue's events within [start_ms, end_ms], read by up to
//! kEventReaderThreads threads, each listing in place; a failing issue is
//! logged and gives none.
std::vector<IssueEvents> read_issue_events(SentryApiProcessor& processor, const std::vector<Json>& issues,
                                           const std::string& start, const std::string& end, int64_t start_ms,
                                           int64_t end_ms) {
  // Preallocated so that each worker writes only the slot of the index it claimed, and no two
  // threads touch the same element.
  std::vector<IssueEvents> read(issues.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands out each index once; a thread stops when the index it claimed
    // passes the end.
    for (size_t index = next++; index < issues.size(); index = next++) {
      const std::string issue_id = column_text(member(issues[index], "id"));
      try {
        AnswerItems events = processor.events_inside_issue(issue_id, start, end);
        events.for_each([&](Json& event) {
          const int64_t created = time_ms(event, "dateCreated");
          // Events outside [start_ms, end_ms] are dropped. This includes events whose date did not
          // parse (-1) when start_ms is not negative.
          if (created < start_ms || created > end_ms) return;
          read[index].events.push_back({column_text(member(event, "eventID")), created, index});
        });
      } catch (const std::exception& error) {
        // The message is kept, and any events gathered for this issue before the failure stay in
        // its slot.
        read[index].error = error.what();
      }
    }
  };
  // At most kEventReaderThreads threads start, and no more than there are issues; with 3 issues
  // only 3 threads start.
  const size_t thread_count = std::min<size_t>(SentrySourceManager::kEventReaderThreads, issues.size());
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (size_t i = 0; i < thread_count; ++i) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  // Errors are logged only after all threads have joined, in issue order.
  for (size_t index = 0; index < issues.size(); ++index) {
    if (read[index].error) {
      log_error("Failed to process issue " + column_text(member(issues[index], "id")) + ": " + *read[index].error);
    }
  }
  return read;
}

}  // namespace

// Takes the same lock as next_seed; passing nullopt returns to a random seed per search.
void SentrySourceManager::set_sample_seed_for_testing(std::optional<uint64_t> seed) {
  std::lock_guard lock(seed_mutex);
  sample_seed = seed;
}

SentrySourceManager::SentrySourceManager() {
  using protos::LONG;
  using protos::STRING;
  using protos::playbooks::PlaybookTaskResultType;
  source = kSource;
  task_proto = &SentryTask::default_instance();
  // Each entry binds an executor to this manager, together with its result type, display name, a
  // label and the task's form fields.
  task_type_callable_map[SentryTask::FETCH_ISSUE_INFO_BY_ID] = TaskTypeEntry{
      bind(this, &SentrySourceManager::execute_fetch_issue_info_by_id),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Fetch Sentry Issue Related info",
      "Error",
      std::vector<protos::FormField>{form_field("issue_id", "Issue ID", STRING)}};
  task_type_callable_map[SentryTask::FETCH_EVENT_INFO_BY_ID] = TaskTypeEntry{
      bind(this, &SentrySourceManager::execute_fetch_event_info_by_id),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Fetch Sentry Event Info by ID",
      "Error",
      std::vector<protos::FormField>{form_field("event_id", "Event ID", STRING),
                                     form_field("project_slug", "Project Slug", STRING, true)}};
  task_type_callable_map[SentryTask::FETCH_LIST_OF_RECENT_EVENTS_WITH_SEARCH_QUERY] = TaskTypeEntry{
      bind(this, &SentrySourceManager::execute_fetch_list_of_recent_events_with_search_query),
      {},
      PlaybookTaskResultType::LOGS,
      "Fetch List of Recent Events with Search Query",
      "Error",
      std::vector<protos::FormField>{
          form_field("project_slug", "Project Slug", STRING),
          with_default(form_field("query", "Search Query", STRING), "is:unresolved"),
          with_default(form_field("max_events_to_analyse", "Max Events to Analyse", LONG), kDefaultMaxEvents)}};
  task_type_callable_map[SentryTask::FETCH_PROJECTS] =
      TaskTypeEntry{bind(this, &SentrySourceManager::execute_fetch_projects), {},
                    PlaybookTaskResultType::TABLE,                             "Fetch Sentry Projects",
                    "Projects",                                                std::vector<protos::FormField>{}};
  // The form defaults are 24h for stats_period and 0 for limit. execute_query_issues treats any
  // stats period other than 24h or 14d as empty.
  task_type_callable_map[SentryTask::QUERY_ISSUES] = TaskTypeEntry{
      bind(this, &SentrySourceManager::execute_query_issues),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Query Sentry Issues",
      "Error",
      std::vector<protos::FormField>{
          form_field("project_slug", "Project Slug", STRING),
          form_field("query", "Search Query", STRING, true),
          with_default(form_field("stats_period", "Stats Period", STRING, true,
                                  "Only '24h' or '14d' are valid; leave empty to use the time range"),
                       "24h"),
          with_default(form_field("limit", "Limit", LONG, true), int64_t{0})}};

  FormConfig config;
  config.name = "Sentry API Key Connection";
  config.description = "Connect to Sentry using an API Key and Organization Slug.";
  // The API key field is marked sensitive. Both keys are read back by processor_without_deadline
  // through the credentials dict.
  config.form_fields = {
      {"SENTRY_API_KEY", sensitive(form_field("api_key", "API Key", STRING))},
      {"SENTRY_ORG_SLUG", form_field("org_slug", "Organization Slug", STRING)},
  };
  connector_form_configs = {config};
  connector_type_details = {"SENTRY", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> SentrySourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json& /*options*/) const {
  // The connection test sets its own deadline.
  return processor_without_deadline(connector);
}

TaskOutcome SentrySourceManager::execute_fetch_issue_info_by_id(const TimeRange& /*time_range*/,
                                                                const SentryTask& sentry_task,
                                                                const Connector* sentry_connector) const {
  // A missing connector throws rather than giving a TEXT result, because the check sits outside
  // the try.
  if (sentry_connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  const std::string issue_id = sentry_task.fetch_issue_info_by_id().issue_id().value();
  auto processor = processor_for(*sentry_connector);
  // Built before the try so that error results carry the issue page link too.
  const std::string link = page_link(*processor, "/issues/" + encoded(issue_id) + "/");
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Issue_Id -> {}",
                           {"Sentry", account_text(*sentry_connector), issue_id});
    const auto issue = processor->fetch_issue_details(issue_id);
    // An absent issue gives a TEXT answer, not an error, and skips the latest-event request.
    if (!issue) return TaskOutcome::one(text_with_link(kSource, "No issue found with ID: " + issue_id, link));
    const auto latest = processor->fetch_issue_last_event(issue_id);
    ApiResponseSpec spec;
    spec.request_method = "GET";
    spec.request_url = "/api/0/issues/" + encoded(issue_id) + "/";
    spec.response_status = 200;
    // The body combines the issue with its latest event. The request method, URL and fixed status
    // 200 describe the API call for display.
    spec.response_body = sentry::issue_info_body(*issue, latest);
    PlaybookTaskResult result = api_response_result(kSource, spec);
    set_metadata(result, link_metadata(link));
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while Sentry fetch_issue_info_by_id details with error: ") +
              error.what());
    return TaskOutcome::one(
        text_with_link(kSource, std::string("Error while executing Sentry task: ") + error.what(), link));
  }
}

TaskOutcome SentrySourceManager::execute_fetch_event_info_by_id(const TimeRange& /*time_range*/,
                                                                const SentryTask& sentry_task,
                                                                const Connector* sentry_connector) const {
  if (sentry_connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  const auto& task = sentry_task.fetch_event_info_by_id();
  const std::string event_id = task.event_id().value();
  // The project slug is optional; an empty string is passed when the task has none.
  const std::string project = task.has_project_slug() ? task.project_slug().value() : std::string();
  auto processor = processor_for(*sentry_connector);
  // Starts as the issue list page and is narrowed to the event's own page once the event names its
  // issue.
  std::string link = page_link(*processor, "/issues/");
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Event_Id -> {}",
                           {"Sentry", account_text(*sentry_connector), event_id});
    const auto event = processor->fetch_event_details(event_id, project);
    if (!event) return TaskOutcome::one(text_with_link(kSource, "No event found with ID: " + event_id, link));
    Json body = sentry::event_info_body(*event, processor->web_base());
    const std::string issue_id = column_text(body["issue_id"]);
    // Both ids are needed for the event page; otherwise the issue list link stays.
    if (!issue_id.empty() && !event_id.empty()) {
      link = page_link(*processor, "/issues/" + encoded(issue_id) + "/events/" + encoded(event_id) + "/");
    }
    ApiResponseSpec spec;
    spec.request_method = "GET";
    spec.request_url = "/api/0/events/" + encoded(event_id) + "/";
    spec.response_status = 200;
    spec.response_body = std::move(body);
    PlaybookTaskResult result = api_response_result(kSource, spec);
    set_metadata(result, link_metadata(link));
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while Sentry fetch_event_info_by_id with error: ") + error.what());
    return TaskOutcome::one(
        text_with_link(kSource, std::string("Error while executing Sentry event task: ") + error.what(), link));
  }
}

TaskOutcome SentrySourceManager::execute_fetch_list_of_recent_events_with_search_query(
    const TimeRange& time_range, const SentryTask& sentry_task, const Connector* sentry_connector) const {
  if (sentry_connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  const auto& task = sentry_task.fetch_list_of_recent_events_with_search_query();
  const std::string slug = task.project_slug().value();
  const std::string query = task.query().value();
  // A missing, zero or negative value falls back to kDefaultMaxEvents.
  const int64_t max_events = task.has_max_events_to_analyse() && task.max_events_to_analyse().value() > 0
                                 ? task.max_events_to_analyse().value()
                                 : kDefaultMaxEvents;
  // The same window is kept twice: as timestamps for the API, and as milliseconds for filtering
  // the answers. For example, time_geq 1700000000 gives start_ms 1700000000000.
  const std::string start = format_to_github_timestamp(static_cast<int64_t>(time_range.time_geq()));
  const std::string end = format_to_github_timestamp(static_cast<int64_t>(time_range.time_lt()));
  const int64_t start_ms = static_cast<int64_t>(time_range.time_geq()) * 1000;
  const int64_t end_ms = static_cast<int64_t>(time_range.time_lt()) * 1000;
  auto processor = processor_for(*sentry_connector);

  std::string project_id;
  try {
    // The numeric project id only serves the link. A failure to list projects is logged, and the
    // link then uses the slug instead.
    if (const Json projects = processor->fetch_projects(); projects.is_array()) {
      for (const auto& project : projects) {
        if (member(project, "slug") == slug) project_id = column_text(member(project, "id"));
      }
    }
  } catch (const std::exception& error) {
    log_warning("Failed to fetch project ID for slug " + slug + ": " + error.what());
  }
  const std::string link = issue_list_link(*processor, project_id.empty() ? slug : project_id, query, start, end, "");
  const std::string no_issues = "No issues found with " + query + " for project: " + slug;
  try {
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Project -> {}, Query -> {}, Start_Time -> {}, "
        "End_Time -> {}",
        {"Sentry", account_text(*sentry_connector), slug, query, start, end});
    // The stats period is empty here, so start and end bound the search.
    const auto found = processor->fetch_issues_with_query(slug, query, start, end, "");
    if (!found || !found->is_array()) return TaskOutcome::one(text_with_link(kSource, no_issues, link));
    std::vector<Json> issues;
    for (const auto& issue : *found) {
      // Issues last seen before the window are dropped, as are ones whose lastSeen did not parse
      // when start_ms is not negative.
      if (time_ms(issue, "lastSeen") >= start_ms) issues.push_back(issue);
    }
    // Sorts newest first by lastSeen. The stable sort keeps the API's order for equal times, so
    // the issue indexes, and the order in which threads claim them, follow this ranking.
    std::stable_sort(issues.begin(), issues.end(), [](const Json& a, const Json& b) {
      return time_ms(a, "lastSeen") > time_ms(b, "lastSeen");
    });
    if (issues.empty()) return TaskOutcome::one(text_with_link(kSource, no_issues, link));

    std::vector<EventMark> gathered;
    std::optional<std::string> first_error;
    size_t failed = 0;
    // Each issue's events are moved out and its vector released at once, so the marks are never
    // held in two places.
    for (auto& read : read_issue_events(*processor, issues, start, end, start_ms, end_ms)) {
      for (auto& event : read.events) gathered.push_back(std::move(event));
      std::vector<EventMark>().swap(read.events);
      if (read.error) {
        ++failed;
        if (!first_error) first_error = read.error;
      }
    }
    // One issue that could not be read leaves the others; none read at all
    // is no answer, not an empty one.
    if (failed == issues.size() && first_error) throw ToolkitError(*first_error);
    // Counts every in-window event per issue id before sampling. As a result, issue_count reports
    // the issue's events in the window, not how many of them are shown.
    std::map<std::string, int64_t> per_issue;
    const auto issue_id_of = [&issues](const EventMark& event) { return column_text(member(issues[event.issue], "id")); };
    for (const auto& event : gathered) ++per_issue[issue_id_of(event)];

    std::vector<EventMark> taken;
    // Sampling happens only when there are more than max_events marks. With 25 gathered and
    // max_events 10, std::sample picks 10 distinct marks; with 7 gathered, all 7 are taken.
    if (gathered.size() > static_cast<size_t>(max_events)) {
      std::mt19937_64 generator(next_seed());
      std::sample(gathered.begin(), gathered.end(), std::back_inserter(taken), max_events, generator);
    } else {
      taken = gathered;
    }
    const size_t gathered_count = gathered.size();
    std::vector<EventMark>().swap(gathered);
    // The sample is reordered newest first by creation time; equal times keep their sampled order.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const EventMark& a, const EventMark& b) { return a.created_ms > b.created_ms; });

    TableSpec table;
    for (const auto& event : taken) {
      const std::string issue_id = issue_id_of(event);
      // Each sampled event is fetched in full, one request at a time on this thread. A missing or
      // non-object answer drops that row, so there can be fewer rows than taken events.
      auto details = processor->fetch_event_details(event.event_id, slug);
      if (!details || !details->is_object()) continue;
      (*details)["issue_id"] = issue_id;
      (*details)["issue_count"] = per_issue[issue_id];
      if (auto trace = sentry::stack_trace_lines(*details)) (*details)["stack_trace"] = std::move(*trace);
      Row row;
      // Every member of the details becomes a column, in the object's own order, including the
      // added issue_id, issue_count and stack_trace.
      for (const auto& [key, value] : details->items()) row.push_back({key, column_text(value), std::nullopt});
      table.rows.push_back(std::move(row));
    }
    // Total Events is the gathered count before sampling. Showing is the sample size, even when
    // some details failed to load.
    table.raw_query = "Project: " + slug + ", Query: " + query + ", Total Events: " + std::to_string(gathered_count) +
                      ", Showing: " + std::to_string(taken.size()) + " random events since " + start;
    table.total_count = table.rows.size();
    PlaybookTaskResult result = logs_result(kSource, table);
    set_metadata(result, link_metadata(link));
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while Sentry events search with error: ") + error.what());
    return TaskOutcome::one(
        text_with_link(kSource, std::string("Error while executing Sentry events search task: ") + error.what(), link));
  }
}

TaskOutcome SentrySourceManager::execute_fetch_projects(const TimeRange& /*time_range*/,
                                                        const SentryTask& /*sentry_task*/,
                                                        const Connector* sentry_connector) const {
  if (sentry_connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  auto processor = processor_for(*sentry_connector);
  const std::string link = page_link(*processor, "/projects/");
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Fetch_Projects",
                           {"Sentry", account_text(*sentry_connector)});
    // An answer that is not an array, or is empty, gives the TEXT message rather than an empty
    // table.
    const Json projects = processor->fetch_projects();
    if (!projects.is_array() || projects.empty()) {
      return TaskOutcome::one(text_with_link(kSource, "No projects found for the given Sentry account.", link));
    }
    TableSpec table;
    table.raw_query = "Sentry Projects";
    for (const auto& project : projects) {
      Row row;
      // Every project gets the same six columns, named through sentry::column_name. A missing
      // member reaches column_text as the shared null.
      for (const char* key : {"id", "name", "slug", "platform", "dateCreated", "status"}) {
        row.push_back({sentry::column_name(key), column_text(member(project, key)), std::nullopt});
      }
      table.rows.push_back(std::move(row));
    }
    table.total_count = table.rows.size();
    PlaybookTaskResult result = table_result(kSource, table);
    set_metadata(result, link_metadata(link));
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while Sentry fetch_projects with error: ") + error.what());
    return TaskOutcome::one(
        text_with_link(kSource, std::string("Error while executing Sentry projects task: ") + error.what(), link));
  }
}

TaskOutcome SentrySourceManager::execute_query_issues(const TimeRange& time_range, const SentryTask& sentry_task,
                                                      const Connector* sentry_connector) const {
  if (sentry_connector == nullptr) throw ToolkitError(missing_connector_text(kFamilyWord));
  try {
    const auto& task = sentry_task.query_issues();
    const std::string slug = task.project_slug().value();
    const std::string query = task.query().value();
    std::string stats_period = task.stats_period().value();
    // A missing or non-positive limit is passed on as 0.
    const int64_t limit = task.has_limit() && task.limit().value() > 0 ? task.limit().value() : 0;
    // Only '24h' and '14d' are kept. Any other value is logged and cleared, so the task's time
    // range is used instead.
    if (!stats_period.empty() && stats_period != "24h" && stats_period != "14d") {
      log_warning("Invalid stats_period '" + stats_period +
                  "'. Valid values are: '', '24h', '14d'. Using start_time/end_time instead.");
      stats_period.clear();
    }
    std::string start, end;
    // With a stats period set, start and end stay empty and the period alone bounds the search.
    if (stats_period.empty()) {
      start = format_to_github_timestamp(static_cast<int64_t>(time_range.time_geq()));
      end = format_to_github_timestamp(static_cast<int64_t>(time_range.time_lt()));
    }
    auto processor = processor_for(*sentry_connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Project -> {}, Query -> {}, Stats_Period -> {}, "
        "Limit -> {}",
        {"Sentry", account_text(*sentry_connector), slug, query, stats_period, std::to_string(limit)});
    // Pages are read in place; past the limit the rest is counted, not read,
    // and the result says where the listing was cut.
    std::string cut;
    // cut receives where the listing stopped, and stays empty when it was not cut.
    const auto issues = processor->fetch_issues_with_query(slug, query, start, end, stats_period, limit, &cut);
    ApiResponseSpec spec;
    spec.request_method = "GET";
    spec.request_url = "/api/0/projects/" + encoded(processor->org_slug()) + "/" + encoded(slug) + "/issues/";
    // No answer, or an empty array, is reported as status 404 with an error body. Anything else,
    // array or not, is reported as 200 under "issues".
    if (!issues || (issues->is_array() && issues->empty())) {
      spec.response_status = 404;
      spec.response_body = {{"error", "No issues found with query: " + (query.empty() ? "all" : query)}};
    } else {
      spec.response_status = 200;
      spec.response_body = {{"issues", *issues}};
    }
    PlaybookTaskResult result = api_response_result(kSource, spec);
    // The link always carries a stats period, and uses 24h when the query ran on the time range.
    Json metadata = link_metadata(issue_list_link(*processor, slug, query, {}, {},
                                                  stats_period.empty() ? "24h" : stats_period));
    // cut is added only when it is non-empty and the metadata is an object.
    if (!cut.empty() && metadata.is_object()) metadata["cut"] = cut;
    set_metadata(result, metadata);
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    // Every failure inside the try, including ones from reading the form values, leaves as a
    // ToolkitError with the original message after the prefix.
    throw ToolkitError(std::string("Task execution Failed:: ") + error.what());
  }
}

}  // namespace morvane::toolkit
