// One Google Cloud project's REST calls, signed in with a service-account
// key through the shared token source: JSON answers only, bounded in time
// and size, the token never in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/utils/auth/signing.h"

namespace morvane::toolkit::auth {

class GoogleApi {
 public:
  static constexpr std::string_view kScopeBase = "https://www.googleapis.com/auth/";
  static constexpr std::chrono::seconds kCallTimeout{90};
  static constexpr size_t kMaxAnswerBytes = 32 * 1024 * 1024;

  //! `scopes` by their last path segment ("cloud-platform"). A text that is
  //! not a key throws ToolkitError naming `family` (never quoting the key).
  GoogleApi(std::string_view family, std::string project_id, const std::string& service_account_json,
            const std::vector<std::string>& scopes);

  const std::string& project_id() const { return project_id_; }

  //! `base` + "/" + the segments, each encoded; a segment may end in a
  //! fixed ":verb" (written as a separate `verb`).
  http::Url url(std::string_view base, std::initializer_list<std::string_view> segments,
                std::string_view verb = {}) const;
  //! Every later call shares `deadline` (a task's): each waits at most what
  //! is left of it.
  void set_deadline(CallDeadline deadline) { deadline_ = deadline; }

  //! The call with the bearer token, within kCallTimeout, what is left of
  //! the deadline, or the request's own shorter time; throws ToolkitError
  //! "<family> API Error (<status>): <message>" or the client's failure text.
  Json call(http::Request request) const;
  Json get(http::Url url) const { return call(http::Request::get(std::move(url))); }
  Json post(http::Url url, const Json& body) const { return call(http::Request::post(std::move(url), http::Body::json(body))); }
  //! call() for an answer that lists items: the JSON object read in place
  //! (AnswerItems) for the list at `shape.path`, which it may lack
  //! (has_list() false); fails as call() does.
  AnswerItems call_items(http::Request request, const ItemsShape& shape) const;
  AnswerItems post_items(http::Url url, const Json& body, const ItemsShape& shape) const {
    return call_items(http::Request::post(std::move(url), http::Body::json(body)), shape);
  }
  //! GETs `url` and then each next page (pageToken / nextPageToken), at
  //! most `max_pages`, handing every answer to `on_answer`; throws as
  //! call() does, after the pages read so far were handed over.
  void each_page(const http::Url& url, int max_pages, const std::function<void(const Json&)>& on_answer) const;
  //! The current bearer token (renewed when due); throws ToolkitError.
  std::string access_token() const;

  //! Pages read at most by for_each_page.
  static constexpr int kMaxPages = 200;
  //! GETs `url` and its next pages (pageToken / nextPageToken, at most
  //! kMaxPages), handing every object under `items_key` to `item`. A failed
  //! page throws; the items already handed over stay with the caller.
  void for_each_page(const http::Url& url, const std::string& items_key, const std::function<void(const Json&)>& item) const;

  //! One GET of a page's address, for a service that calls Google's REST
  //! API through its own sign-in, time-out and failure texts; throws.
  using PageFetch = std::function<Json(http::Url)>;
  //! How a listing pages: the answer's member that names the next page
  //! (sent back as pageToken), the page to start from, the pages read at most.
  struct Paging {
    std::string next_token = "nextPageToken";
    std::string first_token;
    int max_pages = kMaxPages;
  };
  //! What an answer asks of the pager: the next page, the same page again
  //! (the answer is not ready yet), or no more pages.
  enum class Page { next, again, stop };
  //! The pager under each_page and for_each_page: GETs `url` through
  //! `fetch`, each page asked for with pageToken, and hands every answer to
  //! `on_answer`. True when an answer ended the listing (no next page, or
  //! stop); false when `max_pages` were read and another was still named.
  static bool page_through(const http::Url& url, const Paging& paging, const PageFetch& fetch,
                           const std::function<Page(const Json&)>& on_answer);
  //! for_each_page through `fetch`, at most `max_pages`.
  static void for_each_page(const http::Url& url, const std::string& items_key, int max_pages, const PageFetch& fetch,
                            const std::function<void(const Json&)>& item);

 private:
  //! The vendor's own answer to `request`, sent with the account's token
  //! within the call's bounds; throws ToolkitError, in Google's words, for
  //! any other.
  http::Response answered(http::Request request) const;
  std::string family_;
  std::string project_id_;
  std::shared_ptr<GoogleServiceAccountTokenSource> tokens_;
  std::optional<CallDeadline> deadline_;
};

}  // namespace morvane::toolkit::auth
