#include "core/utils/auth/google_api.h"

#include "common/http/url.h"
#include "core/errors.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::auth {

GoogleApi::GoogleApi(std::string_view family, std::string project_id, const std::string& service_account_json,
                     const std::vector<std::string>& scopes)
    : family_(family), project_id_(std::move(project_id)) {
  if (project_id_.empty()) throw ToolkitError(family_ + " project ID not configured");
  auto key = http::parse_json(service_account_json, 16);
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
    if (segment.empty()) throw ToolkitError(family_ + " address: an empty path segment");
    text += "/" + http::percent_encode(segment);
  }
  if (!verb.empty()) text += ":" + std::string(verb);
  auto address = http::Url::parse(text);
  if (!address) throw ToolkitError(family_ + " address: " + address.error());
  return std::move(*address);
}

std::string GoogleApi::access_token() const {
  auto token = tokens_->access_token();
  if (!token) throw ToolkitError(token.error());
  return std::move(*token);
}

void GoogleApi::each_page(const http::Url& url, int max_pages,
                          const std::function<void(const Json&)>& on_answer) const {
  if (url.empty()) throw ToolkitError(family_ + " address: it cannot be used");
  if (!url.problem().empty()) throw ToolkitError(family_ + " address: " + url.problem());
  std::string page_token;
  for (int page = 0; page < max_pages; ++page) {
    http::Url address = url;
    if (!page_token.empty()) address.query("pageToken", page_token);
    const Json answer = get(std::move(address));
    on_answer(answer);
    const auto next = answer.find("nextPageToken");
    page_token = next != answer.end() && next->is_string() ? next->get<std::string>() : "";
    if (page_token.empty()) return;
  }
}

Json GoogleApi::call(http::Request request) const {
  request.headers.emplace_back("Authorization", "Bearer " + access_token());
  request.total_timeout = kCallTimeout;
  request.max_answer_bytes = kMaxAnswerBytes;
  auto response = http::send(request);
  if (!response) throw ToolkitError(response.error().text);
  auto answer = http::parse_json(response->body);
  if (response->status < 200 || response->status >= 300) {
    // Google's error.message, a rate limit or a redirect named as such.
    const std::string detail = vendor_failure_detail(*response);
    throw ToolkitError(family_ + " API Error (" + std::to_string(response->status) + "): " +
                       (detail.empty() ? std::string("no message") : detail));
  }
  if (!answer || !answer->is_object()) throw ToolkitError(family_ + " answered something other than a JSON object");
  return std::move(*answer);
}

void GoogleApi::for_each_page(const http::Url& url, const std::string& items_key,
                              const std::function<void(const Json&)>& item) const {
  each_page(url, kMaxPages, [&](const Json& answer) {
    const auto items = answer.find(items_key);
    if (items == answer.end() || !items->is_array()) return;
    for (const auto& one : *items) {
      if (one.is_object()) item(one);
    }
  });
}

}  // namespace morvane::toolkit::auth
