// The code host's REST API for one organisation, at its fixed API host: with a
// personal access token (GithubApiProcessor) or as a GitHub App installation
// (GithubAppApiProcessor, which fetches and caches an installation token).
//
// Every repository path is "/repos/<org>/<repo>/...": the organisation and
// repository names must match [A-Za-z0-9._-]+ (anything else throws before a
// request is made); branches, file paths, shas and authors reach the address
// only as encoded path segments or query values. Every call has the 90 s
// time-out; listings read pages of 100, at most kMaxPages of them.
//
// Only GitHub's own success counts: another status, a page, an empty body or
// JSON of another shape is a failure naming the status and GitHub's words
// or what came instead (core/utils/vendor_failure.h). GitHub's own 404 (in its
// words, not a page) is "no such thing" where a call says so. Failures
// are logged (operation, status and answer, never the token); the reads a
// task needs throw them, the other reads answer nothing, and the
// pull-request flow answers {"error": text}.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

//! Throws ToolkitError unless `name` is a plain owner or repository name
//! ([A-Za-z0-9._-]+, not "." or "..").
void check_github_name(std::string_view what, std::string_view name);

//! One file of a pull request.
struct GithubFileUpdate {
  std::string path;
  std::string content;
};

class GithubApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://api.github.com";
  static constexpr int kPageSize = 100;
  static constexpr int kMaxPages = 200;
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  //! Tried in this order when a path is searched by name.
  static inline const std::vector<std::string> main_branches = {"master", "main"};

  GithubApiProcessor(std::string api_key, std::string org);

  //! GET /octocat; true only on GitHub's drawing (plain text), else throws
  //! "Github Connection failed: " and what came instead (the status and
  //! GitHub's words, a sign-in page, an empty body, JSON), within
  //! kConnectionTestDeadline.
  bool test_connection() override;

  const std::string& org() const { return org_; }

  virtual Json list_all_repos();
  //! The organisation's repositories appended to `into`, page by page, to
  //! the end or `walk`'s bound (walk_pages).
  void walk_repos(extractors::WalkBound& walk, Json& into);
  //! Pages 1, 2, ... of 100 of `url` appended to `into` until an empty page
  //! (with `stop_short`, a page shorter than 100); `items_path` leads to a
  //! page's list (the page itself by default). Each page is read in place:
  //! of a page longer than the room left under the bound only the items
  //! that fit are parsed, the rest counted. A page that is not GitHub's own
  //! list throws WalkPageFailed, the bound throws ExtractionCut; what was
  //! listed stays in `into`. With `first_page_missing`, GitHub's own 404 on
  //! the first page ends the walk with it set.
  void walk_pages(const std::string& operation, const http::Url& url, bool stop_short, extractors::WalkBound& walk,
                  Json& into, const std::vector<std::string>& items_path = {}, bool* first_page_missing = nullptr);
  //! Every later request shares `deadline` (a task's).
  void set_deadline(CallDeadline deadline) { deadline_ = deadline; }
  Json list_all_members();
  //! The organisation's members appended to `into`, page by page, to the end
  //! or `walk`'s bound (walk_pages).
  void walk_members(extractors::WalkBound& walk, Json& into);
  Json list_all_branch(const std::string& repo, bool protected_only);
  //! The branch; nothing on GitHub's own 404; any other failure throws.
  std::optional<Json> get_branch(const std::string& repo, const std::string& branch);
  //! The existing branch, or the new ref made from the protected master or
  //! main branch; nothing when there is none; a failure throws ("Branch
  //! creation failed: " for the ref).
  std::optional<Json> create_branch(const std::string& repo, const std::string& branch);
  //! The file's commits, read in place (at most kPageSize kept); nothing on
  //! GitHub's own 404; any other failure throws.
  std::optional<AnswerItems> get_file_commits(const std::string& repo, const std::string& path,
                                              const std::string& branch);
  //! Nothing on GitHub's own 404; any other failure throws.
  std::optional<Json> get_commit_sha(const std::string& repo, const std::string& sha);
  //! One page of a branch's commits, read in place: at most kPageSize of
  //! them kept (what the page asked for), the rest counted. `since`, `until`
  //! and `author` are sent only when non-empty. Nothing on 404; any other
  //! failure (a rate limit, a refused token) throws with the status and
  //! GitHub's words.
  std::optional<AnswerItems> get_branch_commits(const std::string& repo, const std::string& branch,
                                         const std::string& since, const std::string& until,
                                         const std::string& author);
  //! The closed pull requests into `branch` that were merged, newest merge
  //! first, of one page read in place (at most kPageSize pull requests; a
  //! longer page's cut told in `cut` when given). Nothing on 404; any other
  //! failure throws, as above.
  std::optional<Json> get_recent_merges(const std::string& repo, const std::string& branch,
                                        std::string* cut = nullptr);
  //! The content object (or a directory listing) at the newest commit at or
  //! before `timestamp` when one is given (epoch seconds, 0 = latest).
  //! Nothing on GitHub's own 404 (not_found_text tells it); any other
  //! failure throws.
  std::optional<Json> fetch_file(const std::string& repo, const std::string& path, int64_t timestamp = 0);
  std::optional<std::string> fetch_readme_content(const std::string& repo);
  //! GitHub's answer (200 or 201); a failure throws with GitHub's words.
  std::optional<Json> update_file(const std::string& repo, const std::string& path, const std::string& content,
                                  const std::string& sha, const std::string& committer_name,
                                  const std::string& committer_email, const std::string& branch);
  //! {"status": "success", "file_path"} or {"status": "error", "message"}.
  Json search_file(const std::string& repo, const std::string& path);
  //! The new pull request, or {"error": text}. An empty `base` is the
  //! repository's default branch.
  Json create_pull_request(const std::string& repo, const std::string& title, const std::string& body,
                           const std::string& head, const std::string& base,
                           const std::vector<GithubFileUpdate>& files, const std::string& commit_message,
                           const std::string& committer_name, const std::string& committer_email);

  //! GitHub's words of the latest 404 that a call took for "no such
  //! thing" ("GitHub answered 404: Not Found"); empty before any.
  const std::string& not_found_text() const { return not_found_; }

  Json list_recent_commits(const std::string& repo, const std::string& since, const std::string& until);
  Json list_pull_requests(const std::string& repo, const std::string& state = "all");
  Json list_releases(const std::string& repo);
  std::optional<Json> get_pull_request(const std::string& repo, int64_t number);
  std::optional<Json> get_release(const std::string& repo, int64_t id);
  std::optional<Json> get_repository_info(const std::string& repo);
  //! [{"path", "change": "added" | "deleted" | "modified"}].
  Json get_commit_files(const std::string& repo, const std::string& sha);
  Json get_pr_files(const std::string& repo, int64_t number);
  //! [{"timestamp", "author", "markdown"}], sorted by timestamp.
  Json get_commit_comments(const std::string& repo, const std::string& sha);
  Json get_pr_comments(const std::string& repo, int64_t number);

 protected:
  //! "GithubAPIProcessor" or the app processor's name, for log lines.
  virtual std::string_view log_name() const { return "GithubAPIProcessor"; }
  //! The headers every request carries.
  virtual http::Headers auth_headers();

  //! https://api.github.com/repos/<org>/<repo> followed by `segments`.
  http::Url repo_url(const std::string& repo, std::initializer_list<std::string_view> segments = {}) const;
  http::Url api_url(std::initializer_list<std::string_view> segments) const;
  //! The answer, whatever its status; throws on transport failures. A rate
  //! limit whose reset is within the client's longest retry wait is waited
  //! out and the request sent once more.
  http::Response send(http::Request request);
  //! The JSON of `response` when it is GitHub's own success: one of
  //! `statuses` and a body that `shaped` accepts; nothing for GitHub's own
  //! 404 when `missing_is_none` (its words kept for not_found_text). Anything
  //! else throws ToolkitError naming the status and GitHub's words (a rate
  //! limit with its reset time) or what came instead of `expected`.
  std::optional<Json> answer_of(const http::Response& response, std::string_view expected,
                                const std::function<bool(const Json&)>& shaped, bool missing_is_none,
                                std::initializer_list<long> statuses = {200});
  //! get_json_or_throw's JSON, else nothing; failures are logged with
  //! `operation` and `what`.
  std::optional<Json> get_json(const std::string& operation, const std::string& what, http::Url url);
  //! The JSON of a GET of `url` (answer_of, any JSON unless `shaped` is
  //! given); nothing on GitHub's own 404; any other failure is logged and
  //! thrown, and so is a transport failure.
  std::optional<Json> get_json_or_throw(const std::string& operation, const std::string& what, http::Url url,
                                        std::string_view expected = "JSON",
                                        const std::function<bool(const Json&)>& shaped = {});
  //! get_json_or_throw for an answer that is a list, read in place
  //! (AnswerItems), at most `max_items` of it kept.
  std::optional<AnswerItems> get_list_or_throw(const std::string& operation, const std::string& what, http::Url url,
                                               std::string_view expected, std::size_t max_items);
  //! Pages 1, 2, ... of 100 of `url` (walk_pages) under one bound of
  //! kMaxExtractedItems; past it what was listed is kept and the cut logged.
  //! Any page that is not GitHub's own list throws: a part is no answer.
  Json pages(const std::string& operation, const http::Url& url, bool stop_short);
  //! A file path's segments appended to `url` (empty parts dropped).
  static void append_path(http::Url& url, std::string_view path);

  std::string api_key_;
  std::string org_;
  std::optional<CallDeadline> deadline_;
  std::string not_found_;
};

//! A GitHub App installation: every request carries the installation token,
//! fetched with an RS256 JWT and reused until five minutes before it expires.
class GithubAppApiProcessor : public GithubApiProcessor {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  GithubAppApiProcessor(std::string app_id, std::string private_key, std::string installation_id, std::string org,
                        Clock clock = {});

  //! /installation/repositories, and on a 404 the organisation's repositories.
  Json list_all_repos() override;

  //! The cached installation token or a fresh one; throws "Failed to generate
  //! JWT token: ..." or "Failed to get installation token: ...".
  std::string installation_token();

 protected:
  std::string_view log_name() const override { return "GithubAppAPIProcessor"; }
  http::Headers auth_headers() override;

 private:
  std::string app_id_;
  std::string private_key_;
  std::string installation_id_;
  Clock clock_;
  std::string token_;
  std::chrono::system_clock::time_point expires_at_{};
};

//! Workflow runs of any owner's repository, with a token.
class GithubActionsApiProcessor : public Processor {
 public:
  explicit GithubActionsApiProcessor(std::string api_key);

  //! GET /octocat; true only on GitHub's drawing, else throws "Connection
  //! failed: " and the status with GitHub's words or what came instead.
  bool test_connection() override;
  //! The run, or its jobs; nothing on GitHub's own 404; any other failure
  //! throws with GitHub's words.
  std::optional<Json> get_run_info(const std::string& owner, const std::string& repo, const std::string& run_id);
  std::optional<Json> get_jobs_list(const std::string& owner, const std::string& repo, const std::string& run_id);

 private:
  std::optional<Json> get_run_part(const std::string& owner, const std::string& repo, const std::string& run_id,
                                   bool jobs);
  std::string api_key_;
};

}  // namespace morvane::toolkit
