#include "families/sentry/sentry_api_processor.h"

#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/http_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

namespace {

//! The reset epoch of X-Sentry-Rate-Limit-Reset (fractions cut); nothing when
//! absent, unreadable or zero.
std::optional<int64_t> reset_epoch(const http::Response& response) {
  const auto header = response.header("X-Sentry-Rate-Limit-Reset");
  if (!header) return std::nullopt;
  const std::string_view text = trim(*header);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 1e12) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<std::chrono::seconds> rate_limit_wait(const http::Response& response) {
  if (response.status != 429 && response.status != 403) return std::nullopt;
  const auto reset = reset_epoch(response);
  // A 403 without a reset time is a missing permission: waiting cannot help.
  if (!reset && response.status == 403) return std::nullopt;
  // The wait asked for, whole: the waiting itself is cut to the client's
  // longest, and a deadline names it as asked.
  std::chrono::seconds wait = std::chrono::duration_cast<std::chrono::seconds>(http::kMaxRetryWait);
  if (reset) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    wait = std::max(std::chrono::seconds(*reset - now), std::chrono::seconds(0));
  }
  log_warning("Rate limited; Sentry asks to wait " + std::to_string(wait.count()) + " seconds");
  return wait;
}

bool is_rate_limited(const http::Response& response) { return response.status == 429 || response.status == 403; }

std::string answer_text(const http::Response& response) {
  return "status_code: " + std::to_string(response.status) +
         " and response: " + cut_for_log(response.body, http::kMaxQuotedAnswer);
}

std::string failure_text(const http::Response& response) {
  return vendor_failure_text("Sentry", response, "X-Sentry-Rate-Limit-Remaining", "X-Sentry-Rate-Limit-Reset");
}

//! Sentry's own "no such thing": a 404 in its words, not a page from
//! something in front of it (a proxy's, a sign-in portal's).
bool is_own_not_found(const http::Response& response) {
  return response.status == 404 && !is_html_answer(response);
}

bool object_with_id(const Json& answer) { return answer.is_object() && answer.contains("id"); }
bool is_event(const Json& answer) {
  return answer.is_object() && (answer.contains("eventID") || answer.contains("id"));
}

bool valid_segment(std::string_view segment) { return !segment.empty() && segment != "." && segment != ".."; }

}  // namespace

SentryNextPage parse_sentry_link_header(std::string_view link) {
  SentryNextPage next;
  size_t start = 0;
  while (start <= link.size()) {
    const size_t comma = std::min(link.find(',', start), link.size());
    const std::string_view part = link.substr(start, comma - start);
    start = comma + 1;
    if (part.find("rel=\"next\"") == std::string_view::npos && part.find("rel='next'") == std::string_view::npos) {
      continue;
    }
    next.has_next = true;
    next.results_false = part.find("results=\"false\"") != std::string_view::npos ||
                         part.find("results='false'") != std::string_view::npos;
    const size_t open = part.find('<');
    const size_t close = open == std::string_view::npos ? open : part.find('>', open);
    const std::string_view address =
        close == std::string_view::npos ? part : part.substr(open + 1, close - open - 1);
    const size_t at = address.find("cursor=");
    if (at == std::string_view::npos) {
      log_warning("Could not extract cursor from next URL: " + cut_for_log(address, 500));
    } else {
      const std::string_view rest = address.substr(at + 7);
      next.cursor = std::string(rest.substr(0, std::min(rest.find('&'), rest.find('"'))));
    }
    break;
  }
  return next;
}

SentryApiProcessor::SentryApiProcessor(std::string api_key, std::string org_slug)
    : api_key_(std::move(api_key)), org_slug_(std::move(org_slug)) {}

std::string SentryApiProcessor::web_base() const {
  if (org_slug_.empty()) return {};
  return "https://" + org_slug_ + "." + std::string(kWebHost);
}

http::Url SentryApiProcessor::api(std::initializer_list<std::string_view> segments) const {
  // The API writes its paths with a closing slash; each segment is encoded,
  // and an empty or dot segment (which would name another path) is refused.
  std::string path = std::string(kApiBase) + "/api/0/";
  for (const std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      throw ToolkitError("Invalid Sentry path segment: '" + cut_for_log(segment, 200) + "'");
    }
    path += http::percent_encode(segment) + "/";
  }
  auto address = http::Url::parse(path);
  if (!address) throw ToolkitError("Sentry API address: " + address.error());
  return std::move(*address);
}

http::Request SentryApiProcessor::request(http::Url url) const {
  http::Request request = http::Request::get(std::move(url));
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.total_timeout = kDefaultTimeout;
  return request;
}

http::Response SentryApiProcessor::send(const http::Request& request) const {
  if (!deadline_) return send_waiting_out_rate_limits(request, kMaxAttempts, rate_limit_wait);
  // Under a deadline a reset later than what is left of it is told at once,
  // naming the wait.
  const CallDeadline deadline = *deadline_;
  std::optional<std::chrono::seconds> refused;
  const auto within_deadline = [&](const http::Response& answer) {
    auto wait = rate_limit_wait(answer);
    if (wait && deadline.passed_by(*wait)) {
      refused = wait;
      return decltype(wait)();
    }
    return wait;
  };
  http::Response response = send_waiting_out_rate_limits(request, kMaxAttempts, within_deadline, &deadline);
  if (refused) throw ToolkitError(failure_text(response) + "; " + deadline.wait_refusal_text(*refused));
  return response;
}

std::optional<Json> SentryApiProcessor::answer_of(const http::Response& response, const std::string& what,
                                                  std::string_view expected,
                                                  const std::function<bool(const Json&)>& shaped,
                                                  bool missing_is_none) const {
  if (missing_is_none && is_own_not_found(response)) return std::nullopt;
  try {
    // A status outside 2xx names Sentry's own rate-limit headers.
    if (!response.success()) throw ToolkitError(failure_text(response));
    return vendor_answer_or_throw(response, "Sentry", expected, shaped);
  } catch (const std::exception& error) {
    log_error("Error occurred while fetching " + what + " with " + answer_text(response) +
              (is_rate_limited(response) ? " (still rate limited, giving up)" : "") + ": " + error.what());
    throw;
  }
}

AnswerItems SentryApiProcessor::page_of(http::Response&& response, const std::string& what, std::string_view expected,
                                        std::size_t max_items) const {
  try {
    if (!response.success()) throw ToolkitError(failure_text(response));
    return vendor_items_or_throw(std::move(response), "Sentry", expected, {{}, max_items});
  } catch (const std::exception& error) {
    log_error("Error occurred while fetching " + what + " with " + answer_text(response) +
              (is_rate_limited(response) ? " (still rate limited, giving up)" : "") + ": " + error.what());
    throw;
  }
}

std::optional<Json> SentryApiProcessor::get_json(const http::Request& request, const std::string& what,
                                                 std::string_view expected,
                                                 const std::function<bool(const Json&)>& shaped,
                                                 bool missing_is_none) const {
  return answer_of(send(request), what, expected, shaped, missing_is_none);
}

bool SentryApiProcessor::test_connection() {
  // Rate-limit waits included, the test answers within its deadline.
  const ConnectionTestDeadline within_test(deadline_);
  try {
    (void)vendor_answer_or_throw(send(request(api({"organizations", org_slug_, "projects"}))), "Sentry",
                                 "a list of projects", is_json_list);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Failed to connect to Sentry: ") + error.what());
  }
  return true;
}

std::optional<Json> SentryApiProcessor::fetch_issue_details(const std::string& issue_id) {
  // An id that cannot be a path segment names no issue.
  if (!valid_segment(issue_id)) return std::nullopt;
  // Only an issue object is an issue: JSON of another shape is no issue
  // with empty fields.
  return get_json(request(api({"issues", issue_id})), "sentry issue details for issue_id: " + issue_id, "an issue",
                  object_with_id, true);
}

std::optional<Json> SentryApiProcessor::fetch_issue_last_event(const std::string& issue_id) {
  if (!valid_segment(issue_id)) return std::nullopt;
  http::Response response = send(request(api({"organizations", org_slug_, "issues", issue_id, "hashes"})));
  if (is_own_not_found(response)) return std::nullopt;
  AnswerItems hashes = page_of(std::move(response), "sentry issue hashes for issue_id: " + issue_id,
                               "a list of hashes", 1);
  if (hashes.empty()) {
    log_info("No events found for the specified issue.");
    return std::nullopt;
  }
  Json first;
  hashes.for_each([&first](Json& hash) { first = std::move(hash); });
  return first;
}

void SentryApiProcessor::walk_pages(const http::Url& first, const std::string& what, const std::string& item_word,
                                    int max_pages, extractors::WalkBound& walk, Json& into) const {
  std::string cursor;
  walk.begin_listing();
  for (int page = 1; page <= max_pages; ++page) {
    http::Url address = first;
    if (!cursor.empty()) address.query("cursor", cursor);
    std::optional<std::string> link;
    // A page is read in place: of a page longer than the room left under the
    // bound only the items that fit are parsed, the rest counted.
    const std::size_t room = walk.bound() - std::min(walk.kept(), walk.bound());
    const auto fetch = [&] {
      http::Response response = send(request(std::move(address)));
      link = response.header("Link");
      return page_of(std::move(response), what, "a list of " + item_word, room);
    };
    // The first page's failure is the listing's own; a later one's is told
    // with what was listed before it.
    std::exception_ptr first_failure;
    AnswerItems page_items = walk.read_page([&] {
      if (page > 1) return fetch();
      try {
        return fetch();
      } catch (const std::exception&) {
        first_failure = std::current_exception();
        return AnswerItems::of_tree(Json::array(), {});
      }
    });
    if (first_failure) std::rethrow_exception(first_failure);
    const std::size_t listed_count = page_items.listed();
    Json listed = page_items.take_list();
    const SentryNextPage next = parse_sentry_link_header(link ? *link : std::string());
    const bool more = next.has_next && !next.results_false && !next.cursor.empty();
    // An empty page that says more follow is followed (within the walk's
    // run of empty pages); a page that repeats the one before stops the
    // walk, told.
    walk.check_page(listed, more ? next.cursor : std::string());
    if (listed_count == 0 && !more) {
      log_info("Received empty page, stopping pagination. Total " + item_word + " fetched: " +
               std::to_string(walk.kept()));
      return;
    }
    for (size_t index = 0; index < listed_count; ++index) {
      // On the last page the rest of it is all that was left unread.
      if (index >= listed.size() || !walk.admit()) more ? walk.cut() : walk.cut(listed_count - index);
      into.push_back(std::move(listed[index]));
    }
    if (!more) {
      log_info("No more pages available. Total " + item_word + " fetched: " + std::to_string(walk.kept()));
      return;
    }
    // No page is asked for past the bound: the rest is told as cut.
    if (walk.reached()) walk.cut();
    // A cursor that comes round again would read the same pages for ever:
    // the walk stops there, told.
    walk.follow(next.cursor);
    if (page == max_pages) {
      log_warning("Stopped after " + std::to_string(max_pages) + " pages of " + what + " with more to come");
      walk.cut();
    }
    cursor = next.cursor;
  }
}

std::optional<Json> SentryApiProcessor::fetch_issues_with_query(const std::string& project_slug,
                                                                const std::string& query, const std::string& start,
                                                                const std::string& end,
                                                                const std::string& stats_period, int64_t limit,
                                                                std::string* cut) {
  http::Url address = api({"projects", org_slug_, project_slug, "issues"});
  if (!query.empty()) address.query("query", query);
  if (!start.empty()) address.query("start", start);
  if (!end.empty()) address.query("end", end);
  if (!stats_period.empty()) address.query("statsPeriod", stats_period);
  // A limit is a bound the caller asked for: reaching it ends the search.
  Json issues = Json::array();
  extractors::WalkBound walk("issues", limit > 0 ? static_cast<size_t>(limit) : extractors::kMaxExtractedItems);
  try {
    walk_pages(address, "sentry issues for project: " + project_slug, "issues", kMaxIssuePages, walk, issues);
  } catch (const extractors::ExtractionCut& stopped) {
    if (limit <= 0) log_warning("Sentry issues for project " + project_slug + ": " + stopped.what());
    if (cut != nullptr) *cut = stopped.what();
  } catch (const extractors::WalkWentRound& round) {
    log_warning("Sentry issues for project " + project_slug + ": " + round.what());
  }
  if (issues.empty()) return std::nullopt;
  return issues;
}

AnswerItems SentryApiProcessor::events_inside_issue(const std::string& issue_id, const std::string& start,
                                                    const std::string& end) {
  http::Url address = api({"organizations", org_slug_, "issues", issue_id, "events"});
  if (!start.empty()) address.query("start", start);
  if (!end.empty()) address.query("end", end);
  return page_of(send(request(std::move(address))), "sentry events for issue_id: " + issue_id, "a list of events",
                 std::numeric_limits<std::size_t>::max());
}

std::optional<Json> SentryApiProcessor::fetch_event_details(const std::string& event_id,
                                                            const std::string& project_slug) {
  http::Url address = project_slug.empty() ? api({"events", org_slug_, event_id})
                                           : api({"projects", org_slug_, project_slug, "events", event_id});
  return get_json(request(std::move(address)), "sentry event details for event_id: " + event_id, "an event",
                  is_event, true);
}

void SentryApiProcessor::walk_projects(extractors::WalkBound& walk, Json& into) const {
  walk_pages(api({"organizations", org_slug_, "projects"}), "sentry projects", "projects", kMaxProjectPages, walk,
             into);
}

Json SentryApiProcessor::fetch_projects() const {
  Json projects = Json::array();
  extractors::WalkBound walk("projects", kMaxProjects);
  try {
    walk_projects(walk, projects);
  } catch (const extractors::ExtractionCut& cut) {
    log_warning(std::string("Sentry projects: ") + cut.what());
  } catch (const extractors::WalkWentRound& round) {
    log_warning(std::string("Sentry projects: ") + round.what());
  }
  return projects;
}

}  // namespace morvane::toolkit
