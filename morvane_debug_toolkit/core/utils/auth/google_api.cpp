/*
 * Makes signed REST calls to one Google Cloud project and pages through its listings. The
 * constructor turns the service-account JSON and short scope names into a token source. url()
 * builds encoded addresses. answered() adds the bearer token and the time and size bounds, sends
 * the request, and turns any non-2xx status or problem answer into ToolkitError. call() and
 * call_items() then accept only a JSON object. The static page_through() is the pager behind
 * each_page and both for_each_page overloads; it carries each answer's next-page token into the
 * next request's pageToken.
 */
#include "core/utils/auth/google_api.h"

#include <algorithm>

#include "common/http/url.h"
#include "core/errors.h"
#include "core/framework/walk_bound.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::auth {

GoogleApi::GoogleApi(std::string_view family, std::string project_id, const std::string& service_account_json,
                     const std::vector<std::string>& scopes)
    : family_(family), project_id_(std::move(project_id)) {
  // The project ID is checked first, so an unconfigured project fails before the key is parsed.
  if (project_id_.empty()) throw ToolkitError(family_ + " project ID not configured");
  auto key = http::parse_json(service_account_json, 16);
  // A failed parse and a parse that is not an object throw the same text, which names the family
  // but never quotes the key.
  if (!key || !key->is_object()) throw ToolkitError("The " + family_ + " service account JSON is not a JSON object");
  std::vector<std::string> full;
  for (const auto& scope : scopes) full.push_back(std::string(kScopeBase) + scope);
  auto source = GoogleServiceAccountTokenSource::from_key(*key, std::move(full));
  if (!source) throw ToolkitError(family_ + " service account: " + source.error());
  tokens_ = std::move(*source);
}

http::Url GoogleApi::url(std::string_view base, std::initializer_list<std::string_view> segments,
                         std::string_view verb) const {
  std::string text(base);
  for (const auto segment : segments) {
    // An empty segment would produce "//" in the path, so it throws instead.
    if (segment.empty()) throw ToolkitError(family_ + " address: an empty path segment");
    text += "/" + http::percent_encode(segment);
  }
  // The verb goes in as given; unlike the segments, it is not percent-encoded.
  if (!verb.empty()) text += ":" + std::string(verb);
  auto address = http::Url::parse(text);
  if (!address) throw ToolkitError(family_ + " address: " + address.error());
  return std::move(*address);
}

std::string GoogleApi::access_token() const {
  auto token = tokens_->access_token();
  // The token source's failure text is thrown unchanged, without the family prefix.
  if (!token) throw ToolkitError(token.error());
  return std::move(*token);
}

void GoogleApi::each_page(const http::Url& url, int max_pages,
                          const std::function<void(const Json&)>& on_answer) const {
  // An unusable address throws before any request is sent.
  if (url.empty()) throw ToolkitError(family_ + " address: it cannot be used");
  if (!url.problem().empty()) throw ToolkitError(family_ + " address: " + url.problem());
  Paging paging;
  paging.max_pages = max_pages;
  // Each page goes through this object's get(), so it gets the same checks as call(). The callback
  // always asks for the next page. page_through's result is dropped, so stopping at max_pages
  // raises no error here.
  page_through(url, paging, [this](http::Url address) { return get(std::move(address)); }, [&](const Json& answer) {
    on_answer(answer);
    return Page::next;
  });
}

bool GoogleApi::page_through(const http::Url& url, const Paging& paging, const PageFetch& fetch,
                             const std::function<Page(const Json&)>& on_answer) {
  // A non-empty first_token resumes a listing part way; an empty one asks for the first page with
  // no pageToken.
  std::string page_token = paging.first_token;
  for (int page = 0; page < paging.max_pages; ++page) {
    // The base address is copied for each page, so it carries only that page's pageToken.
    http::Url address = url;
    if (!page_token.empty()) address.query("pageToken", page_token);
    const Json answer = fetch(std::move(address));
    const Page asked = on_answer(answer);
    if (asked == Page::stop) return true;
    // Page::again fetches the same token again, but `continue` still advances `page`, so retries
    // count toward max_pages.
    if (asked == Page::again) continue;
    const auto next = answer.find(paging.next_token);
    // A missing or non-string token reads as empty and ends the listing as complete.
    page_token = next != answer.end() && next->is_string() ? next->get<std::string>() : "";
    if (page_token.empty()) return true;
    // A mark that long would make a request past what may be sent.
    if (const std::string too_long = extractors::next_mark_too_long(page_token); !too_long.empty()) {
      // The page number is 1-based. A too-long mark in the first answer reports "page 1", after
      // that answer was already handed to on_answer.
      throw ToolkitError("page " + std::to_string(page + 1) + " " + too_long + "; the rest was not listed");
    }
  }
  // This is reached only after max_pages answers, when the last one still named a next page.
  return false;
}

http::Response GoogleApi::answered(http::Request request) const {
  request.headers.emplace_back("Authorization", "Bearer " + access_token());
  // At most kCallTimeout; a caller's shorter time (a deadline) stays.
  request.total_timeout = std::min<std::chrono::milliseconds>(request.total_timeout, kCallTimeout);
  // The deadline is applied after the cap, so what is left of it can shorten the time further.
  if (deadline_) request = deadline_->bound(std::move(request));
  // Set unconditionally, so any size limit the caller put on the request is replaced.
  request.max_answer_bytes = kMaxAnswerBytes;
  auto response = http::send(request);
  if (!response) throw ToolkitError(response.error().text);
  // Only 2xx counts as success; a 3xx redirect fails here as well.
  if (response->status < 200 || response->status >= 300) {
    // Google's error.message, a rate limit or a redirect named as such.
    const std::string detail = vendor_failure_detail(*response);
    throw ToolkitError(family_ + " API Error (" + std::to_string(response->status) + "): " +
                       (detail.empty() ? std::string("no message") : detail));
  }
  // A problem report or a 207's answer in parts is no result, whatever it holds.
  if (std::string problem = vendor_problem_text(family_, *response); !problem.empty()) throw ToolkitError(problem);
  return std::move(*response);
}

Json GoogleApi::call(http::Request request) const {
  const http::Response response = answered(std::move(request));
  // Parse failures and answers that are not objects are reported with different texts; neither
  // quotes the token.
  auto answer = http::parse_json(response.body);
  // A sign-in page, an empty body or JSON of another shape is told as such.
  if (!answer) throw ToolkitError(vendor_not_json_text(family_, response, answer.error(), "a JSON object"));
  if (!answer->is_object()) throw ToolkitError(vendor_unexpected_answer_text(family_, response, "a JSON object"));
  return std::move(*answer);
}

AnswerItems GoogleApi::call_items(http::Request request, const ItemsShape& shape) const {
  http::Response response = answered(std::move(request));
  // The answer's first words are all a failure's text quotes: the body
  // itself goes to the reader.
  std::string body = std::move(response.body);
  response.body = body.substr(0, 4096);
  auto answer = read_answer_items(std::move(body), shape);
  if (!answer) throw ToolkitError(vendor_not_json_text(family_, response, answer.error(), "a JSON object"));
  // The answer's members outside the item list must still form an object.
  if (!answer->rest().is_object()) {
    throw ToolkitError(vendor_unexpected_answer_text(family_, response, "a JSON object"));
  }
  return std::move(*answer);
}

namespace {

// A missing or non-array `items_key` hands over nothing. Array elements that are not objects are
// skipped without error.
void each_item(const Json& answer, const std::string& items_key, const std::function<void(const Json&)>& item) {
  const auto items = answer.find(items_key);
  if (items == answer.end() || !items->is_array()) return;
  for (const auto& one : *items) {
    if (one.is_object()) item(one);
  }
}

}  // namespace

void GoogleApi::for_each_page(const http::Url& url, const std::string& items_key,
                              const std::function<void(const Json&)>& item) const {
  // This uses this object's own get() and the kMaxPages limit.
  each_page(url, kMaxPages, [&](const Json& answer) { each_item(answer, items_key, item); });
}

void GoogleApi::for_each_page(const http::Url& url, const std::string& items_key, int max_pages,
                              const PageFetch& fetch, const std::function<void(const Json&)>& item) {
  // The static overload signs in only through `fetch` and uses none of this object's token or
  // deadline.
  Paging paging;
  paging.max_pages = max_pages;
  page_through(url, paging, fetch, [&](const Json& answer) {
    each_item(answer, items_key, item);
    return Page::next;
  });
}

}  // namespace morvane::toolkit::auth
