/*
 * Calls Render's REST API with a bearer API key. api builds each URL from kApiBase and encoded
 * path segments, and request adds the headers, the time-out and, when deadline_ is set, its bound.
 * read_answer and read_listing turn a response into JSON or listed items, logging each failure
 * under the caller's `logged` text and throwing it under `failure`. list_services walks cursor
 * pages under a WalkBound. fetch_logs first reads the service for its ownerId, then asks for logs
 * in a time window shaped by render_log_time.
 */
#include "families/render/render_api_processor.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "Render";
// Second-precision UTC with a literal Z, the form every time sent to the logs endpoint takes.
constexpr const char* kLogTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// Current Unix time in whole seconds from the system clock.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ISO 8601 text, with a missing zone read as UTC, is reformatted; otherwise the text is read as an
// epoch number in seconds or milliseconds. "1700000000000" is over 10^10, so it is taken as
// milliseconds, and 1700000000 seconds are formatted.
std::string render_log_time(std::string_view value) {
  const std::string_view text = trim(value);
  std::string cause;
  if (const auto seconds = parse_iso8601(text, IsoNoZone::utc, cause)) return format_utc(*seconds, kLogTimeFormat);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Past the year 9999 in milliseconds is no time at all.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(number) ||
      std::fabs(number) > 253402300799000.0) {
    // Text this function cannot read as a time goes through untrimmed, as given.
    return std::string(value);
  }
  // Numbers above 10^10 are read as milliseconds, anything smaller as seconds.
  const double seconds = number > 10'000'000'000.0 ? number / 1000 : number;
  // floor keeps fractions from rounding up: 1700000000.9 gives 1700000000, and -1.5 gives -2.
  return format_utc(static_cast<int64_t>(std::floor(seconds)), kLogTimeFormat);
}

// Splits comma-separated text into trimmed values, dropping empty ones: " a, ,b," gives ["a","b"],
// and "" gives [].
std::vector<std::string> render_filter_values(std::string_view text) {
  std::vector<std::string> values;
  size_t start = 0;
  // `<=` lets the part after the last comma be read; start then passes the end and the loop stops.
  while (start <= text.size()) {
    // find gives npos when no comma is left, so the part runs to the end of the text.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = trim(text.substr(start, comma - start));
    if (!part.empty()) values.emplace_back(part);
    start = comma + 1;
  }
  return values;
}

RenderAPIProcessor::RenderAPIProcessor(std::string api_key) : api_key_(std::move(api_key)) {}

// A base that does not parse, or a segment the Url flags in problem(), throws before any request
// is sent.
http::Url RenderAPIProcessor::api(std::initializer_list<std::string_view> segments) const {
  auto address = http::Url::parse(kApiBase);
  if (!address) throw ToolkitError("Render API address: " + address.error());
  for (const auto segment : segments) address->segment(segment);
  if (!address->problem().empty()) throw ToolkitError("Invalid Render request: " + address->problem());
  return std::move(*address);
}

// Content-Type is sent on every request, GET included.
http::Request RenderAPIProcessor::request(http::Url url) const {
  http::Request request = http::Request::get(std::move(url));
  request.headers = {{"Authorization", "Bearer " + api_key_},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.total_timeout = kTimeout;
  // When deadline_ is set, every request is bound by it on top of kTimeout.
  if (deadline_) request = deadline_->bound(std::move(request));
  return request;
}

namespace {

// The expected answer named in failure texts for each services call.
constexpr std::string_view kServiceList = "a list of services";

//! Render's listings: a list (of {service, cursor}, {deploy, cursor}...).
bool is_listing(const Json& answer) { return answer.is_array(); }

//! One service or deploy: an object with its id.
bool is_one_item(const Json& answer) {
  // Requires a string id, so an error object or an empty {} is not taken as a service or deploy.
  return answer.is_object() && answer.contains("id") && answer["id"].is_string();
}

//! A log page: its entries under `logs`.
bool is_log_page(const Json& answer) {
  // A null `logs` counts as a page, just as an array does.
  return answer.is_object() && answer.contains("logs") && (answer["logs"].is_array() || answer["logs"].is_null());
}

}  // namespace

// One send, then read_answer checks the status and the shape.
Json RenderAPIProcessor::get_json(http::Url url, const std::string& failure, const std::string& logged,
                                  std::string_view expected, const std::function<bool(const Json&)>& shaped) const {
  return read_answer(http::send(request(std::move(url))), failure, logged, expected, shaped);
}

// Both kinds of failure are logged with `logged` and thrown with `failure`. The log names the
// service or deploy, while the caller sees a short reason such as "Failed to get service: "
// followed by the vendor text.
Json RenderAPIProcessor::read_answer(const http::Expected<http::Response>& response, const std::string& failure,
                                     const std::string& logged, std::string_view expected,
                                     const std::function<bool(const Json&)>& shaped) const {
  if (!response) {
    log_error(logged + ": " + response.error().text);
    throw ToolkitError(failure + ": " + response.error().text);
  }
  // Only Render's own answer counts: another status, a sign-in page, an
  // empty body or JSON of another shape is the call's failure.
  try {
    return vendor_answer_or_throw(*response, kVendor, expected, shaped);
  } catch (const ToolkitError& error) {
    log_error(logged + ": " + error.what());
    throw ToolkitError(failure + ": " + error.what());
  }
}

// Like read_answer, but the top-level array's items are read in place, with at most max_items of
// them kept.
AnswerItems RenderAPIProcessor::read_listing(http::Expected<http::Response>&& response, const std::string& failure,
                                             const std::string& logged, std::string_view expected,
                                             size_t max_items) const {
  if (!response) {
    log_error(logged + ": " + response.error().text);
    throw ToolkitError(failure + ": " + response.error().text);
  }
  try {
    return vendor_items_or_throw(std::move(*response), kVendor, expected, {{}, max_items});
  } catch (const ToolkitError& error) {
    log_error(logged + ": " + error.what());
    throw ToolkitError(failure + ": " + error.what());
  }
}

// Succeeds only on Render's own list of services; a transport failure and any other answer throw.
bool RenderAPIProcessor::test_connection() {
  // The test answers within its deadline whatever the vendor does.
  auto response = http::send(CallDeadline(kConnectionTestDeadline).bound(request(api({"services"}))));
  if (!response) throw ToolkitError("Network error: " + response.error().text);
  // Only the vendor's own answer counts: a list of services. A sign-in page
  // or a proxy's 200 says nothing about the key. A refused key is named
  // before what the vendor answered.
  try {
    (void)vendor_answer_or_throw(*response, kVendor, kServiceList, is_listing);
  } catch (const ToolkitError& error) {
    // 401 and 403 are named before the vendor's text. A 401 reads "Render API connection failed:
    // Invalid API key", followed by the vendor's words in brackets.
    const std::string_view hint = response->status == 401   ? "Invalid API key"
                                  : response->status == 403 ? "API key lacks required permissions"
                                                             : "";
    throw ToolkitError("Render API connection failed: " +
                       (hint.empty() ? std::string(error.what()) : std::string(hint) + " (" + error.what() + ")"));
  }
  return true;
}

// One page of deploys; no cursor is followed.
AnswerItems RenderAPIProcessor::list_deploys(const std::string& service_id) {
  return read_listing(http::send(request(api({"services", service_id, "deploys"}))), "Failed to list deploys",
                      "Error listing deploys for service " + service_id, "a list of deploys");
}

// A deploy must come back as an object with a string id.
Json RenderAPIProcessor::get_deploy(const std::string& service_id, const std::string& deploy_id) {
  return get_json(api({"services", service_id, "deploys", deploy_id}), "Failed to get deploy",
                  "Error getting deploy " + deploy_id + " for service " + service_id, "a deploy", is_one_item);
}

// include_previews is shared with the caller's walk. Once Render answers 400 to includePreviews,
// it is cleared, so this page and all later ones are asked without it.
AnswerItems RenderAPIProcessor::services_page(bool& include_previews, const std::string& cursor, size_t room) const {
  const auto page_url = [&](bool previews) {
    http::Url url = api({"services"});
    if (previews) url.query("includePreviews", "true");
    url.query("limit", std::to_string(kServicePageSize));
    if (!cursor.empty()) url.query("cursor", cursor);
    return url;
  };
  if (include_previews) {
    auto response = http::send(request(page_url(true)));
    // A transport failure or any status but 400 goes to read_listing, which throws or reads the
    // page as it is.
    if (!response || response->status != 400) {
      return read_listing(std::move(response), "Failed to list services", "Error listing services", kServiceList,
                          room);
    }
    log_warning("Render refused includePreviews (" + vendor_unexpected_answer_text(kVendor, *response, kServiceList) +
                "); listing services without previews");
    include_previews = false;
  }
  return read_listing(http::send(request(page_url(false))), "Failed to list services", "Error listing services",
                      kServiceList, room);
}

// Returns every service read. With `cut`, a later page failure or the bound ends the walk and
// `cut` says why; without it, they throw. A first-page failure throws either way.
Json RenderAPIProcessor::list_services(bool include_previews, std::string* cut, size_t bound) {
  // Render pages its listing by cursor: each item carries the cursor that
  // follows it, and a short page is the last.
  extractors::WalkBound walk("services", bound);
  Json services = Json::array();
  // An empty cursor asks for the first page.
  std::string cursor;
  std::optional<std::string> first_page_failure;
  try {
    for (;;) {
      // A page is read in place: of a page longer than the room left under
      // the bound only the services that fit are parsed, the rest counted.
      const size_t room = walk.bound() - std::min(walk.kept(), walk.bound());
      // room is what the bound still allows: with a bound of 250 and 200 kept, at most 50 services
      // of the next page are parsed.
      AnswerItems page = walk.read_page([&] {
        try {
          return services_page(include_previews, cursor, room);
        } catch (const std::exception& error) {
          // Only the first page's failure is kept, to be thrown in Render's words.
          if (walk.pages() == 1) first_page_failure = error.what();
          throw;
        }
      });
      // listed counts every item on the page, parsed or only counted, so a page cut short by room
      // still looks full.
      const size_t listed = page.listed();
      Json last;
      page.for_each([&](Json& item) {
        // Each service is admitted before it is kept; past the bound, cut ends the walk.
        if (!walk.admit()) walk.cut();
        last = item;
        services.push_back(std::move(item));
      });
      // Items counted but not parsed mean the page went past the room, so the bound is passed and
      // the walk is cut.
      if (page.unread() > 0 && !walk.admit()) walk.cut();
      // The last parsed item's cursor leads to the next page; no cursor gives an empty string.
      const std::string next =
          last.is_object() && last.contains("cursor") && last["cursor"].is_string() ? last["cursor"].get<std::string>()
                                                                                   : std::string();
      // A short page, no cursor, or a cursor equal to the one just used ends the walk; the last
      // case keeps a repeating page from looping.
      if (listed < kServicePageSize || next.empty() || next == cursor) break;
      cursor = next;
    }
  } catch (const extractors::WalkPageFailed& failed) {
    // The first page failing is the call's failure, in the vendor's words; a
    // later one keeps what was listed when the caller takes the cut.
    if (first_page_failure) throw ToolkitError(*first_page_failure);
    // With no `cut` to report into, the page failure propagates.
    if (cut == nullptr) throw;
    log_warning(std::string("Render services: ") + failed.what());
    *cut = failed.what();
  } catch (const extractors::ExtractionCut& stopped) {
    // The bound is handled the same way: without `cut` it throws.
    if (cut == nullptr) throw;
    log_warning(std::string("Render services: ") + stopped.what());
    *cut = stopped.what();
  }
  // The services read before any stop are kept and returned.
  return services;
}

Json RenderAPIProcessor::get_service(const std::string& service_id) {
  return get_json(api({"services", service_id}), "Failed to get service", "Error getting service " + service_id,
                  "a service", is_one_item);
}

// Makes two calls: the service is read for its ownerId, then that owner's logs are asked for with
// the service as resource.
AnswerItems RenderAPIProcessor::fetch_logs(const std::string& service_id, const RenderLogQuery& query) {
  const std::string failure = "Failed to fetch logs";
  const std::string logged = "Error fetching logs for service " + service_id;
  const Json service = get_json(api({"services", service_id}), failure, logged, "a service", is_one_item);
  const auto owner = service.is_object() ? service.find("ownerId") : service.end();
  // A service without a non-empty string ownerId cannot be asked for logs, so it is a failure.
  if (!service.is_object() || owner == service.end() || !owner->is_string() || owner->get<std::string>().empty()) {
    log_error(logged + ": Could not find ownerId in service data");
    throw ToolkitError(failure + ": Could not find ownerId in service data");
  }
  const int64_t now = now_seconds();
  http::Url url = api({"logs"});
  url.query("ownerId", owner->get<std::string>());
  url.query("resource", service_id);
  // Without given times, the window is the last hour: startTime is now minus 3600 and endTime is
  // now. Given times pass through render_log_time.
  url.query("startTime", query.start_time.empty() ? format_utc(now - 3600, kLogTimeFormat)
                                                  : render_log_time(query.start_time));
  url.query("endTime", query.end_time.empty() ? format_utc(now, kLogTimeFormat) : render_log_time(query.end_time));
  // A limit of zero or less sends none and keeps every entry in the page.
  if (query.limit > 0) url.query("limit", std::to_string(query.limit));
  for (const auto& [key, values] : query.filters) {
    // Each value is a separate query parameter with the same key: key "level" with
    // ["error","warn"] gives level=error and level=warn.
    for (const auto& value : values) url.query(key, value);
  }
  auto response = http::send(request(std::move(url)));
  if (!response) {
    log_error(logged + ": " + response.error().text);
    throw ToolkitError(failure + ": " + response.error().text);
  }
  // A page of many entries is read one entry at a time; a page with more
  // than were asked for keeps the first ones.
  const ItemsShape shape{kLogsShapePath,
                         query.limit > 0 ? static_cast<size_t>(query.limit) : std::numeric_limits<size_t>::max()};
  try {
    // Vendor failures here are logged and thrown with the same two prefixes as in read_answer.
    return vendor_items_or_whole(std::move(*response), kVendor, "a page of logs", shape, is_log_page);
  } catch (const ToolkitError& error) {
    log_error(logged + ": " + error.what());
    throw ToolkitError(failure + ": " + error.what());
  }
}

}  // namespace morvane::toolkit
