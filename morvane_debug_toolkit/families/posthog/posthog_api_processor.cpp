/*
 * Wraps PostHog's REST API for one project whose host, key and project id are fixed at
 * construction. Every call builds its URL with address, which parses the host and appends encoded
 * path segments, and builds its headers with request. The listing fetches go through get_json and
 * results_of, which log a failure and answer nothing or an empty list. test_connection,
 * execute_hogql_query and property_definitions throw instead. property_definitions alone walks
 * pages, by offset, under a WalkBound that checks each page and caps the items kept.
 */
#include "families/posthog/posthog_api_processor.h"

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/http_calls.h"
#include "core/utils/vendor_failure.h"
#include "core/framework/store_text.h"
#include "core/framework/walk_bound.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// The vendor name handed to the shared helpers, which put it into logged and thrown failure texts.
constexpr std::string_view kVendor = "PostHog";

// Serialises property pairs as a JSON array of exact-match filters for one query value.
// {"plan","pro"} gives one object with key "plan", value "pro" and operator "exact". Callers skip
// this for an empty list.
std::string property_filter(const PosthogApiProcessor::Properties& properties) {
  Json filters = Json::array();
  for (const auto& [key, value] : properties) filters.push_back({{"key", key}, {"value", value}, {"operator", "exact"}});
  return filters.dump();
}

}  // namespace

PosthogApiProcessor::PosthogApiProcessor(std::string host, std::string api_key, std::string project_id)
    : host_(std::move(host)), api_key_(std::move(api_key)), project_id_(std::move(project_id)) {}

// A host that does not parse throws before any request is built; the segments are then added to it
// as path segments.
http::Url PosthogApiProcessor::address(std::initializer_list<std::string_view> segments) const {
  auto base = http::Url::parse_host(host_);
  if (!base) throw ToolkitError("PostHog host: " + base.error());
  base->segments(segments);
  // The API's paths end with a slash.
  auto url = http::Url::parse(base->text() + "/");
  // The slashed text is parsed again, so a failure here also throws rather than sending a
  // malformed address.
  if (!url) throw ToolkitError("PostHog address: " + url.error());
  return std::move(*url);
}

// Every call, GET or POST, starts from this: bearer authorisation with the personal key, a JSON
// Accept header and the 90-second total time-out.
http::Request PosthogApiProcessor::request(http::Url url) const {
  http::Request request = http::Request::get(std::move(url));
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Accept", "application/json"}};
  request.total_timeout = kTimeout;
  return request;
}

// A failed fetch becomes nullopt; the logging of the status and PostHog's words is left to
// get_json_logged with the `what` text.
std::optional<Json> PosthogApiProcessor::get_json(http::Url url, const std::string& what) const {
  // A refusal is logged with PostHog's own words and the status.
  auto answer = get_json_logged(request(std::move(url)), "Fetching PostHog " + what, kVendor);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// A failed fetch and an answer without a `results` array both give [], so callers cannot tell them
// from an empty listing. With `single`, the whole answer, object or not, becomes a one-element
// list.
Json PosthogApiProcessor::results_of(http::Url url, const std::string& what, bool single) const {
  const auto answer = get_json(std::move(url), what);
  if (!answer) return Json::array();
  if (single) return Json::array({*answer});
  if (answer->is_object() && answer->contains("results") && (*answer)["results"].is_array()) {
    return (*answer)["results"];
  }
  return Json::array();
}

Json PosthogApiProcessor::property_definitions(std::string* unread) const {
  if (unread != nullptr) unread->clear();
  Json items = Json::array();
  extractors::WalkBound walk("items");
  // Kept outside the page lambda so the catch below can tell a first-page failure, in PostHog's
  // own text, from the walk's own stop.
  std::string failure;  // the last page's own failure
  try {
    for (;;) {
      // The offset is the count already kept, so the next page starts right after them. After two
      // full pages of 500, the third asks for offset 1000.
      const size_t offset = items.size();
      const Json answer = walk.read_page([&] {
        http::Url url = address({"api", "projects", project_id_, "property_definitions"});
        url.query("limit", std::to_string(kPageSize)).query("offset", std::to_string(offset));
        try {
          const auto response = http::send(request(std::move(url)));
          // A transport failure has no vendor answer, so its error text is thrown directly.
          if (!response) throw ToolkitError("PostHog could not be read: " + response.error().text);
          // A page lists its `results` and says whether a `next` one follows.
          return vendor_answer_or_throw(*response, kVendor, "a page of property definitions", [](const Json& page) {
            // A page counts only as an object with a `results` array; anything else is thrown by
            // vendor_answer_or_throw.
            return page.is_object() && page.contains("results") && page["results"].is_array();
          });
        } catch (const std::exception& error) {
          // Logged and recorded, then rethrown so the walk sees the page as failed.
          log_error(std::string("Error fetching PostHog property definitions: ") + error.what());
          failure = error.what();
          throw;
        }
      });
      const Json& listed = answer["results"];
      const auto next = answer.find("next");
      // A missing or non-string `next` leaves the mark empty, which makes this the last page.
      const std::string mark = next != answer.end() && next->is_string() ? next->get<std::string>() : std::string();
      // A page that repeats the one before goes round; an empty page that
      // says more follow is followed, within the walk's run of empty pages.
      walk.check_page(listed, mark);
      for (const auto& item : listed) {
        // Once the bound admits no more items, cut stops the walk; the items already pushed stay
        // for the catch below.
        if (!walk.admit()) walk.cut();
        items.push_back(item);
      }
      // An empty mark means PostHog lists no further page, so the walk ends with every item read.
      if (mark.empty()) return items;
    }
  } catch (const std::exception& stop) {
    // The bound or a failed page: what was read before stays. A first page
    // that fails is the listing's failure, in PostHog's words alone.
    const std::string why = walk.pages() == 1 && items.empty() && !failure.empty() ? failure : stop.what();
    // Without a place to say why, a partial listing is not answered: the reason is thrown.
    if (unread == nullptr) throw ToolkitError(why);
    *unread = why;
    return items;
  }
}

// Succeeds only when the key's user has a team whose project id matches the configured one; every
// other outcome throws.
bool PosthogApiProcessor::test_connection() {
  // The test keeps within its deadline however slowly PostHog answers.
  const auto response =
      http::send(CallDeadline(kConnectionTestDeadline).bound(request(address({"api", "users", "@me"}))));
  if (!response) throw ToolkitError("PostHog could not be reached: " + response.error().text);
  // Only the vendor's own answer tells which project the key reaches: the
  // user with its team. A sign-in page or JSON of another shape is a
  // failure of its own, never "no such project".
  const Json user = vendor_answer_or_throw(*response, kVendor, "the key's user with its team", [](const Json& answer) {
    // member_at reaches `team` from the answer; the check needs an object with a non-null
    // project_id.
    const Json team = extractors::member_at(answer, {"team"});
    return team.is_object() && team.contains("project_id") && !team["project_id"].is_null();
  });
  // The project id is turned into text by store_value_text before it is compared with the
  // configured string.
  if (store_value_text(user["team"]["project_id"]) == project_id_) return true;
  throw ToolkitError("No project with id " + project_id_ + " found.");
}

// Sends the query as a POST with a JSON body of kind HogQLQuery, keeping the bearer header and
// time-out from request().
AnswerItems PosthogApiProcessor::execute_hogql_query(const std::string& query, std::size_t most_rows) {
  http::Request call = request(address({"api", "projects", project_id_, "query"}));
  call.method = "POST";
  call.body = http::Body::json({{"query", {{"kind", "HogQLQuery"}, {"query", query}}}});
  auto response = http::send(call);
  // A transport failure throws here; a vendor refusal throws inside vendor_items_or_throw.
  if (!response) throw ToolkitError("PostHog could not be reached: " + response.error().text);
  // Rows under `results`, read one at a time; anything else is no empty result.
  return vendor_items_or_throw(std::move(*response), kVendor, "the query's results", {{"results"}, most_rows},
                               [](const Json& page) { return page.is_object(); });
}

// Not scoped to the project: it lists the projects the key reaches.
std::optional<Json> PosthogApiProcessor::fetch_projects() { return get_json(address({"api", "projects"}), "projects"); }

std::optional<Json> PosthogApiProcessor::fetch_dashboard_templates() {
  return get_json(address({"api", "dashboard_templates"}), "dashboard templates");
}

// Gives the `results` member when the answer is an object holding it, otherwise the whole answer
// as it came.
std::optional<Json> PosthogApiProcessor::fetch_group_types() {
  auto answer = get_json(address({"api", "projects", project_id_, "groups_types"}), "group types");
  if (!answer) return std::nullopt;
  if (answer->is_object() && answer->contains("results")) return (*answer)["results"];
  return answer;
}

// Each filter is added only when given; limit is always sent, defaulting to 100.
Json PosthogApiProcessor::fetch_events(const std::string& event, const Properties& properties,
                                       const std::string& person_id, int64_t limit, const std::string& after,
                                       const std::string& before) {
  http::Url url = address({"api", "projects", project_id_, "events"});
  if (!event.empty()) url.query("event", event);
  if (!properties.empty()) url.query("properties", property_filter(properties));
  if (!person_id.empty()) url.query("person_id", person_id);
  url.query("limit", std::to_string(limit));
  if (!after.empty()) url.query("after", after);
  if (!before.empty()) url.query("before", before);
  // Failures and answers of another shape both come back as [].
  return results_of(std::move(url), "events", false);
}

Json PosthogApiProcessor::fetch_persons(const std::string& distinct_id, const std::string& search,
                                        const Properties& properties, int64_t limit, int64_t offset) {
  if (!distinct_id.empty()) {
    // A given distinct id becomes a path segment, and the single answer is wrapped in a list.
    // Search, properties, limit and offset are then not sent.
    return results_of(address({"api", "projects", project_id_, "persons", distinct_id}), "person", true);
  }
  http::Url url = address({"api", "projects", project_id_, "persons"});
  if (!search.empty()) url.query("search", search);
  if (!properties.empty()) url.query("properties", property_filter(properties));
  url.query("limit", std::to_string(limit)).query("offset", std::to_string(offset));
  return results_of(std::move(url), "persons", false);
}

Json PosthogApiProcessor::fetch_groups(const std::string& group_type, const std::string& group_key,
                                       const std::string& search, int64_t limit, int64_t offset) {
  http::Url url = address({"api", "projects", project_id_, "groups"});
  // group_type is sent as the group_type_index value, as given.
  if (!group_type.empty()) url.query("group_type_index", group_type);
  if (!group_key.empty()) url.query("group_key", group_key);
  if (!search.empty()) url.query("search", search);
  url.query("limit", std::to_string(limit)).query("offset", std::to_string(offset));
  return results_of(std::move(url), "groups", false);
}

Json PosthogApiProcessor::fetch_cohorts(const std::string& cohort_id, const std::string& search, int64_t limit,
                                        int64_t offset) {
  if (!cohort_id.empty()) {
    // As with persons, a cohort id fetches one cohort and ignores search and paging.
    return results_of(address({"api", "projects", project_id_, "cohorts", cohort_id}), "cohort", true);
  }
  http::Url url = address({"api", "projects", project_id_, "cohorts"});
  if (!search.empty()) url.query("search", search);
  url.query("limit", std::to_string(limit)).query("offset", std::to_string(offset));
  return results_of(std::move(url), "cohorts", false);
}

// Reads one page only, at the given limit and offset, unlike property_definitions, which walks
// every page.
Json PosthogApiProcessor::fetch_property_definitions(int64_t limit, int64_t offset) {
  http::Url url = address({"api", "projects", project_id_, "property_definitions"});
  url.query("limit", std::to_string(limit)).query("offset", std::to_string(offset));
  return results_of(std::move(url), "property definitions", false);
}

}  // namespace morvane::toolkit
