// A Jira Cloud site's REST API (version 3), reached with an account's e-mail
// address and API token (Basic authentication) at
// https://<site>.atlassian.net/rest/api/3. Every call goes through the one
// HTTP client with a 90-second time-out; ticket and project keys reach the
// path only as encoded segments, and JQL and texts travel in JSON bodies or
// encoded query values, never in a path.
//
// Every answer but the vendor's success (an error status, an HTML page, a
// body that is not JSON) is logged ("JiraApiProcessor.<op>:: Error ... for
// domain: <site>. Status: <status>. Text: <body>") and thrown as a
// ToolkitError naming the status and the vendor's words; so is a call that
// got no answer. Only get_issue_types_for_project answers nothing instead.
// The token never reaches a log or an error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! The site name of a configured domain: scheme, path and port dropped,
//! then the part before the first "." ("https://acme.atlassian.net/" and
//! "acme" both give "acme"). Empty when that is not a site name (letters,
//! digits and hyphens).
std::string jira_site_name(std::string_view domain);

//! Whether `value` is an account id: a UUID, or digits, ":" and a UUID.
bool is_jira_account_id(std::string_view value);

//! The Atlassian document of a description or comment: one paragraph with
//! the text, then one external media block per image URL that is not blank.
Json jira_document(const std::string& text, const std::vector<std::string>& image_urls);

//! Labels from a comma-separated text: each trimmed, blanks inside removed,
//! empty ones dropped.
std::vector<std::string> jira_labels(std::string_view text);

class JiraApiProcessor : public Processor {
 public:
  static constexpr std::string_view kCloudDomain = ".atlassian.net";
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  //! Users asked for per page of the user listing, and users listed at most
  //! (the bound of every extractor's walk).
  static constexpr int kUserPageSize = 100;
  static constexpr size_t kMaxUsers = 5000;

  //! Throws "All JIRA credentials (api_key, domain, email) are required"
  //! when one is empty, and "Invalid JIRA domain" when it names no site.
  JiraApiProcessor(std::string api_key, std::string domain, std::string email);

  //! GET /myself: true on 200 with the signed-in user (a JSON object with
  //! `accountId`); any other answer is logged and thrown, naming its status
  //! and words.
  bool test_connection() override;

  std::optional<Json> get_users(const std::string& query);
  std::optional<Json> list_all_projects();
  //! Every user of the site, page after page (startAt, maxResults) until an
  //! empty page (a short one is not the end: Jira may leave users out of a
  //! page), or kMaxUsers users; each page is asked from where the one before
  //! it ended (its startAt and length), never by a page number. The first
  //! page's failure throws. A later page's failure, a page that repeats the
  //! one before it, or a user past the bound keeps what was read and is told
  //! by users_cut(), in the walk's words (core/framework/walk_bound.h), as is
  //! a gap a page left (it says it starts past the start asked).
  std::optional<Json> list_all_users();
  //! Why the last list_all_users stopped before the end, if it did.
  const std::optional<std::string>& users_cut() const { return users_cut_; }
  std::optional<Json> get_ticket(const std::string& ticket_key);
  std::optional<Json> get_project_metadata(const std::string& project_key);
  //! [{id, name}] of the project's issue types; nothing when there are none
  //! or the call failed (never throws).
  std::optional<Json> get_issue_types_for_project(const std::string& project_key);

  struct NewTicket {
    std::string project_key;
    std::string summary;
    std::string description;
    std::string issue_type = "Task";
    std::string priority;
    std::vector<std::string> labels;
    std::vector<std::string> components;
    std::string assignee;
    std::vector<std::string> image_urls;
  };
  //! POST /issue; a 400 naming `priority` is posted again without it, and
  //! one naming `assignee` again without that too. The answer on 200 or 201;
  //! the last refusal throws.
  std::optional<Json> create_ticket(const NewTicket& ticket);
  //! PUT /issue/<key>/assignee: true on 204; any other answer throws.
  bool assign_ticket(const std::string& ticket_key, const std::string& account_id);
  //! POST /search/jql {jql, maxResults}.
  std::optional<Json> search_tickets(const std::string& query, int max_results = 10);
  std::optional<Json> add_comment(const std::string& ticket_key, const std::string& comment_text,
                                  const std::vector<std::string>& image_urls);

  const std::string& domain() const { return domain_; }
  //! "https://<site>.atlassian.net".
  std::string site_url() const;

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(std::string method, http::Url url, std::optional<Json> body = std::nullopt) const;
  //! The answer; a transport failure is logged as `operation`'s and thrown.
  http::Response send(const http::Request& request, const std::string& operation, const std::string& doing) const;
  //! The JSON of an answer with one of `ok` statuses that `shaped` accepts;
  //! anything else is logged and throws ToolkitError naming the status and
  //! Jira's words, or what came instead of `expected`.
  std::optional<Json> json_of(
      const http::Response& response, const std::string& operation, const std::string& what,
      std::initializer_list<long> ok = {200}, std::string_view expected = "JSON",
      const std::function<bool(const Json&)>& shaped = [](const Json&) { return true; }) const;
  std::optional<Json> get(const std::string& operation, const std::string& what, http::Url url);

  std::string api_key_;
  std::string domain_;
  std::string email_;
  std::optional<std::string> users_cut_;
};

}  // namespace morvane::toolkit
