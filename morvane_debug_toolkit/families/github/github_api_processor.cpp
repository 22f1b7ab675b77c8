/*
 * A GitHub REST client made of three processors. GithubApiProcessor sends every request through
 * send, which adds the auth headers, caps the timeout and waits out short rate limits. It checks
 * answers through answer_of and the get_json and get_list helpers, recording GitHub's own 404 in
 * not_found_, and walks paged listings with walk_pages under an extractors::WalkBound.
 * GithubAppApiProcessor reuses all of this but builds its headers from an installation token,
 * which it mints with a signed JWT and caches until five minutes before expiry.
 * GithubActionsApiProcessor stands apart: it sends its own requests with a bearer key and reads
 * one workflow run or its jobs.
 */
#include "families/github/github_api_processor.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/storage/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "core/errors.h"
#include "families/github/json_fields.h"
#include "core/utils/auth/signing.h"
#include "core/utils/http_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

// The Accept media type and API version sent with installation-token requests, the app's auth
// headers and the compare request.
constexpr std::string_view kAccept = "application/vnd.github+json";
constexpr std::string_view kApiVersion = "2022-11-28";
// A cached installation token is renewed this long before the expiry that GitHub gave for it.
constexpr auto kTokenRefreshMargin = std::chrono::minutes(5);

using github::member;

//! How long to wait before trying a rate-limited answer (429, or 403 with
//! X-RateLimit-Remaining 0 or a Retry-After) once more: until the reset that
//! Retry-After (seconds) or X-RateLimit-Reset (epoch seconds) names, when
//! that is within the client's longest retry wait. A later reset, or none
//! named, is told at once.
std::optional<std::chrono::seconds> rate_limit_wait(const http::Response& response) {
  const auto remaining = response.header("X-RateLimit-Remaining");
  const auto retry_after = response.header("Retry-After");
  // A 403 counts as a rate limit only when Remaining is exactly "0" or any Retry-After is present.
  // Any other 403, such as a refused token, is left to be reported as a failure.
  const bool limited = response.status == 429 ||
                       (response.status == 403 && ((remaining && trim(*remaining) == "0") || retry_after));
  if (!limited) return std::nullopt;
  // Parses the whole trimmed header as a signed integer. Trailing text such as "5s", an empty
  // value or an absent header gives nothing.
  auto whole = [](const std::optional<std::string>& value) -> std::optional<int64_t> {
    if (!value) return std::nullopt;
    const std::string_view text = trim(*value);
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
  };
  // Retry-After takes precedence. X-RateLimit-Reset is an epoch time, so it is turned into seconds
  // from now; for example, reset 1000 at now 970 gives 30.
  std::optional<int64_t> seconds = whole(retry_after);
  if (!seconds) {
    if (const auto reset = whole(response.header("X-RateLimit-Reset"))) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      seconds = *reset - now;
    }
  }
  if (!seconds) return std::nullopt;
  // A reset already in the past gives a negative count, which is clamped to 0 so the request is
  // tried again at once.
  const auto wait = std::chrono::seconds(std::max<int64_t>(*seconds, 0));
  // A wait longer than http::kMaxRetryWait gives nothing, so the 429 or 403 is reported instead of
  // slept on.
  if (wait > std::chrono::duration_cast<std::chrono::seconds>(http::kMaxRetryWait)) return std::nullopt;
  log_warning("GitHub rate limit reached; trying again in " + std::to_string(wait.count()) + " seconds");
  return wait;
}

// The status and a cut body, quoted in every error log of this file.
std::string answer_text(const http::Response& response) {
  return "status_code: " + std::to_string(response.status) +
         " and response: " + cut_for_log(response.body, http::kMaxQuotedAnswer);
}

//! GitHub's own "no such thing": a 404 in its words, not a page from
//! something in front of it (a proxy's, a sign-in portal's).
bool is_own_not_found(const http::Response& response) {
  // An HTML 404 is taken as a failure from something in front of GitHub, not as a missing
  // resource, so it is reported rather than turned into "none".
  return response.status == 404 && !is_html_answer(response);
}

// A shape check that accepts any parsed JSON, used when a caller names none.
bool any_json(const Json&) { return true; }
//! A file's (or a symbolic link's, a submodule's) contents, or a folder's
//! listing.
bool contents_shape(const Json& answer) {
  // A folder listing is an array; a file, symbolic link or submodule is an object carrying type or
  // content.
  return answer.is_array() || member(answer, "type").is_string() || member(answer, "content").is_string();
}

//! `body`'s answer; a failure thrown again with `prefix` before its text.
template <class Body>
auto prefixed(std::string_view prefix, Body&& body) -> decltype(body()) {
  // The return type follows body's, so bodies returning a value and void bodies both work. Only
  // std::exception subclasses are rewrapped, and they become ToolkitError.
  try {
    return body();
  } catch (const std::exception& error) {
    throw ToolkitError(std::string(prefix) + error.what());
  }
}

//! GET /octocat answers a drawing in plain text, the cat's head a row of
//! 'M's: any other text (a proxy's "OK", JSON, broken or not, a page, bytes
//! that are not UTF-8 text) is not GitHub's answer.
void expect_octocat(const http::Response& response) {
  // The newline is required as well, so a single line of M's does not pass as the drawing.
  const bool drawing = response.success() && !is_html_answer(response) && is_valid_utf8(response.body) &&
                       response.body.find("MMMMMMMMMMMMMMMMMMM") != std::string::npos &&
                       response.body.find('\n') != std::string::npos;
  if (!drawing) {
    // The body is made valid UTF-8 on a copy so the error text can quote it.
    http::Response quoted = response;
    quoted.body = to_valid_utf8(response.body);
    throw ToolkitError(vendor_unexpected_answer_text("GitHub", quoted, "the octocat drawing"));
  }
}

// Non-string or unparseable times give -1, and a time without a zone is read as UTC. The -1 sorts
// after real times in get_recent_merges and fails the at >= 0 test in fetch_file.
int64_t epoch_of(const Json& value) {
  if (!value.is_string()) return -1;
  std::string cause;
  return parse_iso8601(value.get<std::string>(), IsoNoZone::utc, cause).value_or(-1);
}

//! Splits "a/b/c" into its non-empty parts.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the part after the last slash be read, and empty runs between slashes are skipped;
  // for example, "/a//b/" gives ["a", "b"].
  while (start <= path.size()) {
    // When no slash remains, find gives npos, and min turns it into the end of the text.
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Joins parts from index from onward with '/'; a from at or past the end gives the empty string.
std::string join_parts(const std::vector<std::string>& parts, size_t from) {
  std::string joined;
  for (size_t index = from; index < parts.size(); ++index) joined += (joined.empty() ? "" : "/") + parts[index];
  return joined;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// GitHub file statuses are mapped to three words: "added" stays added, "removed" becomes deleted,
// and every other status becomes modified.
Json change_entries(const Json& files) {
  Json changes = Json::array();
  if (!files.is_array()) return changes;
  for (const auto& file : files) {
    const std::string status = github::text_of(member(file, "status"));
    changes.push_back({{"path", member(file, "filename")},
                       {"change", status == "added" ? "added" : status == "removed" ? "deleted" : "modified"}});
  }
  return changes;
}

// Adds one entry per comment, with its creation time, author login and markdown body. A non-array
// answer adds nothing.
void add_comments(Json& into, const Json& comments) {
  if (!comments.is_array()) return;
  for (const auto& comment : comments) {
    into.push_back({{"timestamp", member(comment, "created_at")},
                    {"author", member(member(comment, "user"), "login")},
                    {"markdown", member(comment, "body")}});
  }
}

// The sort is stable, so comments with equal timestamps keep the order in which they were added.
// The timestamps are compared as text.
void sort_by_timestamp(Json& comments) {
  std::stable_sort(comments.begin(), comments.end(),
                   [](const Json& a, const Json& b) { return github::text_of(a["timestamp"]) < github::text_of(b["timestamp"]); });
}

}  // namespace

// Throws for an empty name, for "." or "..", and for any character other than ASCII letters,
// digits, '.', '_' and '-'. A checked name therefore cannot add path segments when it becomes one
// segment of a URL.
void check_github_name(std::string_view what, std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-';
                     });
  if (!plain) {
    // The rejected name is quoted cut to 200 characters.
    throw ToolkitError("Invalid GitHub " + std::string(what) + " name: '" + cut_for_log(name, 200) +
                       "' (letters, digits, '.', '_' and '-' only)");
  }
}

// ---- token processor -------------------------------------------------------

GithubApiProcessor::GithubApiProcessor(std::string api_key, std::string org)
    : api_key_(std::move(api_key)), org_(std::move(org)) {}

// The token processor's only header is the bearer key; GithubAppApiProcessor provides its own
// auth_headers.
http::Headers GithubApiProcessor::auth_headers() { return {{"Authorization", "Bearer " + api_key_}}; }

http::Url GithubApiProcessor::api_url(std::initializer_list<std::string_view> segments) const {
  // kApiBase is parsed on every call, and a base that does not parse throws.
  auto url = http::Url::parse(kApiBase);
  if (!url) throw ToolkitError("GitHub API address: " + url.error());
  for (const auto segment : segments) url->segment(segment);
  return std::move(*url);
}

http::Url GithubApiProcessor::repo_url(const std::string& repo, std::initializer_list<std::string_view> segments) const {
  // Both names are checked before they become path segments, so every repository call throws on an
  // invalid organization or repository before any request is sent.
  check_github_name("organization", org_);
  check_github_name("repository", repo);
  http::Url url = api_url({"repos", org_, repo});
  for (const auto segment : segments) url.segment(segment);
  return url;
}

void GithubApiProcessor::append_path(http::Url& url, std::string_view path) {
  // A path with no non-empty part, such as "" or "///", throws. Otherwise each part becomes its
  // own URL segment.
  const auto parts = path_parts(path);
  if (parts.empty()) throw ToolkitError("File path is required. Please provide a valid file path.");
  for (const auto& part : parts) url.segment(part);
}

http::Response GithubApiProcessor::send(http::Request request) {
  for (auto& header : auth_headers()) request.headers.push_back(std::move(header));
  // The timeout becomes the shorter of the request's own and kTimeout.
  request.total_timeout = std::min(request.total_timeout, std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout));
  // A rate limit that resets soon is waited out once; a long one is told.
  // Under a deadline each send gets what is left of it, after a wait too.
  return send_waiting_out_rate_limits(request, 2, rate_limit_wait, deadline_ ? &*deadline_ : nullptr);
}

std::optional<Json> GithubApiProcessor::answer_of(const http::Response& response, std::string_view expected,
                                                  const std::function<bool(const Json&)>& shaped, bool missing_is_none,
                                                  std::initializer_list<long> statuses) {
  // Only with missing_is_none does GitHub's own 404 become an empty answer. Its failure text is
  // kept in not_found_ for the caller to report.
  if (missing_is_none && is_own_not_found(response)) {
    not_found_ = vendor_failure_text("GitHub", response);
    return std::nullopt;
  }
  // Any other answer goes through vendor_answer_or_throw, which checks it against the accepted
  // statuses and the shape, or throws.
  return vendor_answer_or_throw(response, "GitHub", expected, shaped, statuses);
}

std::optional<Json> GithubApiProcessor::get_json(const std::string& operation, const std::string& what,
                                                 http::Url url) {
  // This variant never throws: every failure is logged and becomes nullopt. Its callers therefore
  // cannot tell a missing resource from a time-out or a refusal.
  try {
    return get_json_or_throw(operation, what, std::move(url));
  } catch (const std::exception& error) {
    // GitHub's answers are logged as they come; this also logs what none came
    // for (a time-out, a refused connection).
    log_error(std::string(log_name()) + "." + operation + ":: Exception occurred while fetching " + what +
              " with error: " + error.what());
    return std::nullopt;
  }
}

std::optional<Json> GithubApiProcessor::get_json_or_throw(const std::string& operation, const std::string& what,
                                                          http::Url url, std::string_view expected,
                                                          const std::function<bool(const Json&)>& shaped) {
  const http::Response response = send(http::Request::get(std::move(url)));
  try {
    // An empty shape check falls back to any_json. missing_is_none is always true here, so
    // GitHub's own 404 gives nullopt and every other failure is logged and rethrown.
    return answer_of(response, expected, shaped ? shaped : any_json, true);
  } catch (const std::exception& error) {
    log_error(std::string(log_name()) + "." + operation + ":: Error occurred while fetching " + what + " with " +
              answer_text(response) + ": " + error.what());
    throw;
  }
}

std::optional<AnswerItems> GithubApiProcessor::get_list_or_throw(const std::string& operation,
                                                                 const std::string& what, http::Url url,
                                                                 std::string_view expected, std::size_t max_items) {
  // The response is non-const because its body is moved into the items.
  http::Response response = send(http::Request::get(std::move(url)));
  try {
    // The 404 check happens here rather than in answer_of because the body is moved out on the
    // next step.
    if (is_own_not_found(response)) {
      not_found_ = vendor_failure_text("GitHub", response);
      return std::nullopt;
    }
    // The body goes into the items; a failure throws before it is taken.
    return vendor_items_or_throw(std::move(response), "GitHub", expected, {{}, max_items});
  } catch (const std::exception& error) {
    log_error(std::string(log_name()) + "." + operation + ":: Error occurred while fetching " + what + " with " +
              answer_text(response) + ": " + error.what());
    throw;
  }
}

// Reads pages 1, 2, and so on of url into `into`. The walk ends at an empty page, at a short page
// when stop_short is set, at the walk's bound, or at a repeated page. items_path names the member
// that holds the list when a page is an object. first_page_missing, when given, is set when page 1
// is GitHub's own 404.
void GithubApiProcessor::walk_pages(const std::string& operation, const http::Url& url, bool stop_short,
                                    extractors::WalkBound& walk, Json& into, const std::vector<std::string>& items_path,
                                    bool* first_page_missing) {
  const std::string prefix = std::string(log_name()) + "." + operation + ":: ";
  // The walk is passed in by reference, so one bound can span several listings; list_all_repos
  // relies on this for its fallback.
  walk.begin_listing();
  for (int page = 1;; ++page) {
    bool missing = false;
    // A page is read in place: of a page longer than the room left under
    // the bound only the items that fit are parsed, the rest counted.
    const std::size_t room = walk.bound() - std::min(walk.kept(), walk.bound());
    AnswerItems page_items = walk.read_page([&] {
      http::Url address = url;
      address.query("per_page", std::to_string(kPageSize)).query("page", std::to_string(page));
      http::Response response = send(http::Request::get(std::move(address)));
      try {
        if (first_page_missing != nullptr && page == 1 && is_own_not_found(response)) {
          (void)answer_of(response, "a list", is_json_list, true);
          missing = true;
          // A missing first page yields an empty page, which ends the walk at the count check
          // below.
          return AnswerItems::of_tree(Json::array(), {});
        }
        // The body goes into the items; a failure throws before it is taken.
        return vendor_items_or_throw(std::move(response), "GitHub", "a list", {items_path, room},
                                     items_path.empty() ? nullptr : std::function<bool(const Json&)>(is_json_object));
      } catch (const std::exception& error) {
        log_error(prefix + "Error occurred while fetching page " + std::to_string(page) + " of " + url.describe() +
                  " with " + answer_text(response) + ": " + error.what());
        throw;
      }
    });
    if (missing) *first_page_missing = true;
    const std::size_t count = page_items.listed();
    // An empty page ends the walk; when stop_short is false, this and the bound are the only ways
    // out.
    if (count == 0) return;
    Json listed = page_items.take_list();
    // A page that repeats the one before it (a server that ignores `page`)
    // stops the walk, told, before its items are counted twice.
    walk.check_page(listed, "");
    for (auto& item : listed) {
      // When admit refuses, cut ends the walk before this item is added, so items past the bound
      // are never pushed.
      if (!walk.admit()) walk.cut();
      into.push_back(std::move(item));
    }
    // Items that were counted but not parsed, on a page too long for the room left, also reach the
    // bound. A page read only in part therefore still ends in a recorded cut.
    if (page_items.unread() > 0 && !walk.admit()) walk.cut();
    // With stop_short, a page shorter than kPageSize is taken as the last one, which saves a
    // request for an empty page.
    if (stop_short && count < static_cast<size_t>(kPageSize)) return;
  }
}

// Collects one listing under its own fresh bound. A cut or a repeated page is logged as a warning
// and the items gathered so far are returned; other failures propagate.
Json GithubApiProcessor::pages(const std::string& operation, const http::Url& url, bool stop_short) {
  Json gathered = Json::array();
  extractors::WalkBound walk("items");
  try {
    walk_pages(operation, url, stop_short, walk, gathered);
  } catch (const extractors::ExtractionCut& cut) {
    log_warning(std::string(log_name()) + "." + operation + ":: " + cut.what());
  } catch (const extractors::WalkWentRound& round) {
    log_warning(std::string(log_name()) + "." + operation + ":: " + round.what());
  }
  return gathered;
}

bool GithubApiProcessor::test_connection() {
  // Rate-limit waits included, the test answers within its deadline.
  const ConnectionTestDeadline within_test(deadline_);
  // Every failure, including a body that is not the drawing, is rethrown with this prefix. Success
  // always returns true.
  prefixed("Github Connection failed: ", [&] { expect_octocat(send(http::Request::get(api_url({"octocat"})))); });
  return true;
}

// The organization's repositories are added into the caller's walk, so its bound is shared.
// stop_short is false, so the walk reads until an empty page.
void GithubApiProcessor::walk_repos(extractors::WalkBound& walk, Json& into) {
  check_github_name("organization", org_);
  walk_pages("list_all_repos", api_url({"orgs", org_, "repos"}), false, walk, into);
}

// The same listing under its own bound: a cut is logged, not thrown.
Json GithubApiProcessor::list_all_repos() {
  check_github_name("organization", org_);
  return pages("list_all_repos", api_url({"orgs", org_, "repos"}), false);
}

Json GithubApiProcessor::list_all_members() {
  check_github_name("organization", org_);
  return pages("list_all_members", api_url({"orgs", org_, "members"}), false);
}

void GithubApiProcessor::walk_members(extractors::WalkBound& walk, Json& into) {
  check_github_name("organization", org_);
  walk_pages("list_all_members", api_url({"orgs", org_, "members"}), false, walk, into);
}

// The flag is always sent as the protected query parameter, and the branches are walked page by
// page until an empty page.
Json GithubApiProcessor::list_all_branch(const std::string& repo, bool protected_only) {
  http::Url url = repo_url(repo, {"branches"});
  url.query("protected", protected_only ? "true" : "false");
  return pages("list_all_branch", url, false);
}

std::optional<Json> GithubApiProcessor::get_branch(const std::string& repo, const std::string& branch) {
  // Only GitHub's own 404 means that there is no such branch.
  return get_json_or_throw("get_branch", "branch: " + branch + " in " + org_ + "/" + repo,
                           repo_url(repo, {"branches", branch}), "a branch", is_json_object);
}

// When the branch already exists, it is returned as is. Otherwise the new branch starts at the
// commit of the first protected branch named master or main. Because only protected branches are
// listed, nullopt comes back when neither name is protected.
std::optional<Json> GithubApiProcessor::create_branch(const std::string& repo, const std::string& branch) {
  const std::string prefix = std::string(log_name()) + ".create_branch:: ";
  if (auto existing = get_branch(repo, branch)) {
    log_warning(prefix + "Branch " + branch + " already exists in " + org_ + "/" + repo);
    return existing;
  }
  std::string sha;
  for (const auto& candidate : list_all_branch(repo, true)) {
    const std::string name = github::text_of(member(candidate, "name"));
    if (name == "master" || name == "main") {
      sha = github::text_of(member(member(candidate, "commit"), "sha"));
      break;
    }
  }
  if (sha.empty()) {
    log_error(prefix + "Main branch not found in " + org_ + "/" + repo);
    return std::nullopt;
  }
  // The ref is created at that sha, and only a 201 answer counts as success.
  const http::Response response = send(http::Request::post(
      repo_url(repo, {"git", "refs"}), http::Body::json({{"ref", "refs/heads/" + branch}, {"sha", sha}})));
  try {
    return answer_of(response, "the new branch's ref", is_json_object, false, {201});
  } catch (const std::exception& error) {
    log_error(prefix + "Error occurred while creating branch: " + branch + " in " + org_ + "/" + repo + " with " +
              answer_text(response) + ": " + error.what());
    // The error is logged with GitHub's answer and then thrown again under a shorter wording.
    throw ToolkitError("Branch creation failed: " + std::string(error.what()));
  }
}

// Reads a single page of at most kPageSize commits that touch path; when branch is empty, no sha
// parameter is sent.
std::optional<AnswerItems> GithubApiProcessor::get_file_commits(const std::string& repo, const std::string& path,
                                                                const std::string& branch) {
  http::Url url = repo_url(repo, {"commits"});
  url.query("path", path).query("per_page", std::to_string(kPageSize));
  if (!branch.empty()) url.query("sha", branch);
  return get_list_or_throw("get_file_commits", "commits of file: " + path + " in " + org_ + "/" + repo, std::move(url),
                           "a list of commits", kPageSize);
}

std::optional<Json> GithubApiProcessor::get_commit_sha(const std::string& repo, const std::string& sha) {
  return get_json_or_throw("get_commit_sha", "github commit details for sha: " + sha + " in " + org_ + "/" + repo,
                           repo_url(repo, {"commits", sha}), "a commit", is_json_object);
}

// Empty filters are left out of the query. One page of at most kPageSize commits is read, and
// GitHub's own 404 gives nullopt.
std::optional<AnswerItems> GithubApiProcessor::get_branch_commits(const std::string& repo,
                                                                  const std::string& branch,
                                                                  const std::string& since, const std::string& until,
                                                                  const std::string& author) {
  http::Url url = repo_url(repo, {"commits"});
  if (!branch.empty()) url.query("sha", branch);
  url.query("per_page", std::to_string(kPageSize));
  if (!since.empty()) url.query("since", since);
  if (!until.empty()) url.query("until", until);
  if (!author.empty()) url.query("author", author);
  return get_list_or_throw("get_branch_commits",
                           "github commit details for branch: " + branch + " in " + org_ + "/" + repo, std::move(url),
                           "a list of commits", kPageSize);
}

// Reads one page of closed pull requests into the branch, most recently updated first, and keeps
// those with a merged_at string, ordered by merge time with the newest first. When cut is given,
// it receives a cut text if the page held more than was parsed, and an empty string otherwise.
std::optional<Json> GithubApiProcessor::get_recent_merges(const std::string& repo, const std::string& branch,
                                                          std::string* cut) {
  http::Url url = repo_url(repo, {"pulls"});
  if (!branch.empty()) url.query("base", branch);
  url.query("per_page", std::to_string(kPageSize))
      .query("sort", "updated")
      .query("direction", "desc")
      .query("state", "closed");
  auto pulls = get_list_or_throw("get_recent_merges", "pull requests into: " + branch + " in " + org_ + "/" + repo,
                                 std::move(url), "a list of pull requests", kPageSize);
  if (!pulls) return std::nullopt;
  if (cut != nullptr) {
    *cut = pulls->unread() > 0 ? items_cut_text(pulls->size(), pulls->listed(), "pull requests") : std::string();
  }
  Json merged = Json::array();
  pulls->for_each([&](Json& pull) {
    if (member(pull, "merged_at").is_string()) merged.push_back(std::move(pull));
  });
  // The sort is stable, so pulls with equal merge times keep the page's order. An unparseable time
  // (-1) sorts last.
  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    return epoch_of(member(a, "merged_at")) > epoch_of(member(b, "merged_at"));
  });
  return merged;
}

// With a positive timestamp, the contents are read at the newest commit of the file made at or
// before that time, chosen from one page of its commits. When no such commit is found, the current
// version is read.
std::optional<Json> GithubApiProcessor::fetch_file(const std::string& repo, const std::string& path,
                                                   int64_t timestamp) {
  http::Url url = repo_url(repo, {"contents"});
  append_path(url, path);
  if (timestamp > 0) {
    if (auto commits = get_file_commits(repo, path, "")) {
      std::string sha;
      int64_t newest = -1;
      commits->for_each([&](Json& commit) {
        const int64_t at = epoch_of(member(member(member(commit, "commit"), "committer"), "date"));
        // For example, a timestamp of 1000 with commits at 900, 1100 and 950 picks the one at 950.
        if (at >= 0 && at <= timestamp && at > newest) {
          newest = at;
          sha = github::text_of(member(commit, "sha"));
        }
      });
      if (!sha.empty()) url.query("ref", sha);
    }
  }
  // Only GitHub's 404 means that there is no such file; a refused token, a
  // rate limit or an outage is told as what it is.
  return get_json_or_throw("fetch_file", "file: " + path + " in " + org_ + "/" + repo, std::move(url),
                           "a file's contents", contents_shape);
}

std::optional<std::string> GithubApiProcessor::fetch_readme_content(const std::string& repo) {
  // The names are tried in this order and the first decodable content wins. fetch_file throws on
  // failures other than GitHub's 404, so an outage ends the search instead of moving on to the
  // next name.
  for (const char* name : {"README.md", "README", "README.txt", "README.rst", "readme.md", "readme"}) {
    const auto file = fetch_file(repo, name);
    if (!file || !member(*file, "content").is_string()) continue;
    std::string encoded = member(*file, "content").get<std::string>();
    // Line breaks are removed from the base64 text before decoding.
    std::erase_if(encoded, [](char c) { return c == '\n' || c == '\r'; });
    auto decoded = base64_decode(encoded);
    if (!decoded) {
      log_warning(std::string(log_name()) + ".fetch_readme_content:: Could not decode " + name + " of " + org_ +
                  "/" + repo + ": " + decoded.error());
      continue;
    }
    return std::move(*decoded);
  }
  return std::nullopt;
}

// When a branch is named, it is created or reused first; if it cannot be made from master or main,
// the method throws before writing. The content is sent exactly as given, with sha naming the
// version being replaced.
std::optional<Json> GithubApiProcessor::update_file(const std::string& repo, const std::string& path,
                                                    const std::string& content, const std::string& sha,
                                                    const std::string& committer_name,
                                                    const std::string& committer_email, const std::string& branch) {
  const std::string prefix = std::string(log_name()) + ".update_file:: ";
  if (!branch.empty() && !create_branch(repo, branch)) {
    log_error(prefix + "Could not create branch " + branch + " in " + org_ + "/" + repo);
    throw ToolkitError("Could not create branch " + branch + " in " + org_ + "/" + repo +
                       ": no master or main branch to start it from");
  }
  http::Url url = repo_url(repo, {"contents"});
  append_path(url, path);
  Json payload = {{"message", "File Update from Morvane"},
                  {"committer", {{"name", committer_name}, {"email", committer_email}}},
                  {"content", content},
                  {"sha", sha}};
  if (!branch.empty()) payload["branch"] = branch;
  http::Request request = http::Request::post(std::move(url), http::Body::json(payload));
  // The request is built as a POST to carry its JSON body, then its method is switched to PUT.
  request.method = "PUT";
  const http::Response response = send(std::move(request));
  try {
    // 200 for a file changed, 201 for a file made.
    return answer_of(response, "the updated file", is_json_object, false, {200, 201});
  } catch (const std::exception& error) {
    log_error(prefix + "Error occurred while updating file: " + path + " in " + org_ + "/" + repo + " with " +
              answer_text(response) + ": " + error.what());
    throw;
  }
}

// Looks for path in repo, first exactly as given. Otherwise it searches the files changed by the
// newest commit of each branch in main_branches, narrowing several matches by ever longer path
// suffixes and then by how many path parts they share.
Json GithubApiProcessor::search_file(const std::string& repo, const std::string& path) {
  std::string_view cleaned = path;
  while (!cleaned.empty() && cleaned.front() == '/') cleaned.remove_prefix(1);
  if (cleaned.substr(0, 5) == "code/") cleaned.remove_prefix(5);
  const std::string wanted(cleaned);
  const auto wanted_parts = path_parts(wanted);
  const std::string name = wanted_parts.empty() ? wanted : wanted_parts.back();
  const std::string where = org_ + "/" + repo;
  // fetch_file gives nullopt only for GitHub's own 404; any other failure throws out of
  // search_file.
  if (!wanted_parts.empty() && fetch_file(repo, wanted)) return {{"status", "success"}, {"file_path", wanted}};

  bool any = false;
  // Branches are tried in turn. A branch with no commits, or whose newest commit cannot be read,
  // is skipped.
  for (const auto& branch : main_branches) {
    auto commits = get_branch_commits(repo, branch, "", "", "");
    if (!commits || commits->empty()) continue;
    std::optional<std::string> newest_sha;  // the first commit's
    commits->for_each([&](const Json& commit) {
      if (!newest_sha) newest_sha = github::text_of(member(commit, "sha"));
    });
    const auto newest = get_commit_sha(repo, newest_sha.value_or(""));
    if (!newest) continue;
    std::vector<std::string> found;
    // Only the files changed by that one commit are considered. The match is a substring of the
    // name, so "a.py" also matches "data.py".
    for (const auto& file : member(*newest, "files")) {
      const std::string filename = github::text_of(member(file, "filename"));
      if (!name.empty() && filename.find(name) != std::string::npos) found.push_back(filename);
    }
    if (found.empty()) continue;
    any = true;
    if (found.size() == 1) return {{"status", "success"}, {"file_path", found.front()}};
    // Longer and longer suffixes of the wanted path, one parent folder at a time.
    for (size_t from = wanted_parts.size(); from-- > 0;) {
      const std::string suffix = join_parts(wanted_parts, from);
      std::vector<std::string> matching;
      for (const auto& candidate : found) {
        if (ends_with(candidate, suffix)) matching.push_back(candidate);
      }
      if (matching.size() == 1) return {{"status", "success"}, {"file_path", matching.front()}};
      if (matching.empty()) break;
    }
    // Counts how many of the candidate's parts appear in the wanted path; for example,
    // src/lib/main.py against src/app/main.py shares src and main.py, which gives 2.
    auto shared = [&](const std::string& candidate) {
      size_t count = 0;
      for (const auto& part : path_parts(candidate)) count += std::count(wanted_parts.begin(), wanted_parts.end(), part);
      return count;
    };
    // The sort is stable, so among equal counts the order of the commit's files decides, and the
    // first candidate is returned even when tied.
    std::stable_sort(found.begin(), found.end(),
                     [&](const std::string& a, const std::string& b) { return shared(a) > shared(b); });
    return {{"status", "success"}, {"file_path", found.front()}};
  }
  if (!any) return {{"status", "error"}, {"message", "File " + name + " not found in repository " + where}};
  return {{"status", "error"}, {"message", "Could not find unique match for " + name + " in repository " + where}};
}

// Commits files to head and opens a pull request from head into base. It resolves base, using the
// default branch when empty, creates head from base's tip if head is missing, PUTs each file,
// stops if the comparison is identical, then posts the pull request. Every failure is caught and
// returned as {"error": text} instead of being thrown.
Json GithubApiProcessor::create_pull_request(const std::string& repo, const std::string& title,
                                             const std::string& body, const std::string& head,
                                             const std::string& base_branch,
                                             const std::vector<GithubFileUpdate>& files,
                                             const std::string& commit_message, const std::string& committer_name,
                                             const std::string& committer_email) {
  try {
    std::string base = base_branch;
    if (base.empty()) {
      // No target named: the repository's own default branch.
      const auto info = get_json_or_throw("create_pull_request", "repository " + org_ + "/" + repo, repo_url(repo),
                                          "a repository", is_json_object);
      base = info ? github::text_of(member(*info, "default_branch")) : std::string();
      if (base.empty()) throw ToolkitError("Could not read the default branch of " + org_ + "/" + repo);
    }
    if (head.empty()) throw ToolkitError("A source branch is required");
    // Checked before any branch or file is written, although looking up the default branch may
    // already have sent a request.
    if (head == base || files.empty()) throw ToolkitError("No changes were committed, PR cannot be created.");

    // A missing head is created at the sha of base's ref, and any failure in that step carries the
    // "Branch creation failed: " prefix.
    if (!get_branch(repo, head)) {
      prefixed("Branch creation failed: ", [&] {
        const auto ref_with_sha = [](const Json& answer) {
          return member(member(answer, "object"), "sha").is_string();
        };
        const auto ref = get_json_or_throw("create_pull_request", "the ref of " + base,
                                           repo_url(repo, {"git", "refs", "heads", base}), "a ref", ref_with_sha);
        if (!ref) throw ToolkitError("no branch " + base + " to start from");
        const std::string sha = github::text_of(member(member(*ref, "object"), "sha"));
        const http::Response created = send(http::Request::post(
            repo_url(repo, {"git", "refs"}), http::Body::json({{"ref", "refs/heads/" + head}, {"sha", sha}})));
        (void)answer_of(created, "the new branch's ref", is_json_object, false, {201});
      });
    }

    int committed = 0;
    for (const auto& file : files) {
      http::Url current = repo_url(repo, {"contents"});
      append_path(current, file.path);
      // The file is read on head, so its sha belongs to the version that the PUT replaces on that
      // branch.
      current.query("ref", head);
      // GitHub's own 404: a new file.
      const auto existing = prefixed("Commit failed: could not read " + file.path + ": ", [&] {
        return get_json_or_throw("create_pull_request", "file: " + file.path, std::move(current), "a file's contents",
                                 is_json_object);
      });
      // An empty sha means a new file, and sha is sent only when the file already exists.
      const std::string sha = existing ? github::text_of(member(*existing, "sha")) : std::string();
      Json payload = {{"message", commit_message},
                      {"content", base64_encode(file.content)},
                      {"branch", head},
                      {"committer", {{"name", committer_name}, {"email", committer_email}}}};
      if (!sha.empty()) payload["sha"] = sha;
      http::Url target = repo_url(repo, {"contents"});
      append_path(target, file.path);
      http::Request put = http::Request::post(std::move(target), http::Body::json(payload));
      put.method = "PUT";
      const http::Response written = send(std::move(put));
      prefixed("Commit failed: ", [&] { (void)answer_of(written, "the commit", is_json_object, false, {200, 201}); });
      ++committed;
    }
    if (committed == 0) throw ToolkitError("No changes were committed, PR cannot be created.");

    // A three-dot compare of base...head, sent with the Accept header; the status "identical"
    // means head brings no change.
    http::Request compare = http::Request::get(repo_url(repo, {"compare", base + "..." + head}));
    compare.headers.push_back({"Accept", std::string(kAccept)});
    const http::Response compared = send(std::move(compare));
    const auto comparison = prefixed("Comparing " + base + " with " + head + " failed: ", [&] {
      return answer_of(compared, "a comparison", is_json_object, false);
    });
    if (comparison && member(*comparison, "status") == "identical") {
      throw ToolkitError("No changes between " + head + " and " + base + ". PR not needed.");
    }
    const http::Response opened = send(http::Request::post(
        repo_url(repo, {"pulls"}),
        http::Body::json(
            {{"owner", org_}, {"repo", repo}, {"title", title}, {"head", head}, {"base", base}, {"body", body}})));
    // Both 201 and 200 are accepted, and the parsed answer for the new pull request is returned.
    return *prefixed("Pull request creation failed: ", [&] {
      return answer_of(opened, "the new pull request", is_json_object, false, {201, 200});
    });
  } catch (const std::exception& error) {
    log_error("Error in create_pull_request for " + repo + ": " + error.what());
    return {{"error", error.what()}};
  }
}

// Any failure, invalid names included, is logged and yields an empty array. stop_short ends the
// walk at the first short page.
Json GithubApiProcessor::list_recent_commits(const std::string& repo, const std::string& since,
                                             const std::string& until) {
  try {
    http::Url url = repo_url(repo, {"commits"});
    if (!since.empty()) url.query("since", since);
    if (!until.empty()) url.query("until", until);
    return pages("list_recent_commits", url, true);
  } catch (const std::exception& error) {
    log_error(std::string(log_name()) + ".list_recent_commits:: Exception occurred: " + error.what());
    return Json::array();
  }
}

// Unlike list_recent_commits, failures from names or pages propagate; only cuts and repeated pages
// are caught, inside pages.
Json GithubApiProcessor::list_pull_requests(const std::string& repo, const std::string& state) {
  http::Url url = repo_url(repo, {"pulls"});
  url.query("state", state).query("sort", "updated").query("direction", "desc");
  return pages("list_pull_requests", url, true);
}

Json GithubApiProcessor::list_releases(const std::string& repo) {
  return pages("list_releases", repo_url(repo, {"releases"}), true);
}

// get_json logs any failure and returns nullopt.
std::optional<Json> GithubApiProcessor::get_pull_request(const std::string& repo, int64_t number) {
  return get_json("get_pull_request", "pull request " + std::to_string(number),
                  repo_url(repo, {"pulls", std::to_string(number)}));
}

std::optional<Json> GithubApiProcessor::get_release(const std::string& repo, int64_t id) {
  return get_json("get_release", "release " + std::to_string(id), repo_url(repo, {"releases", std::to_string(id)}));
}

std::optional<Json> GithubApiProcessor::get_repository_info(const std::string& repo) {
  return get_json("get_repository_info", "repository " + org_ + "/" + repo, repo_url(repo));
}

// A commit that cannot be read gives an empty list of changes.
Json GithubApiProcessor::get_commit_files(const std::string& repo, const std::string& sha) {
  const auto commit = get_commit_sha(repo, sha);
  return commit ? change_entries(member(*commit, "files")) : Json::array();
}

// The pull request's files are walked page by page and mapped to path and change entries.
Json GithubApiProcessor::get_pr_files(const std::string& repo, int64_t number) {
  return change_entries(pages("get_pr_files", repo_url(repo, {"pulls", std::to_string(number), "files"}), true));
}

// The commit's comments come from one request, not paged like get_pr_comments. A failed read
// leaves the list empty.
Json GithubApiProcessor::get_commit_comments(const std::string& repo, const std::string& sha) {
  Json comments = Json::array();
  if (auto answer = get_json("get_commit_comments", "comments of commit " + sha,
                             repo_url(repo, {"commits", sha, "comments"}))) {
    add_comments(comments, *answer);
  }
  sort_by_timestamp(comments);
  return comments;
}

// The pull request's issue comments and its review comments on the diff are merged into one list
// ordered by timestamp.
Json GithubApiProcessor::get_pr_comments(const std::string& repo, int64_t number) {
  const std::string id = std::to_string(number);
  Json comments = Json::array();
  add_comments(comments, pages("get_pr_comments", repo_url(repo, {"issues", id, "comments"}), true));
  add_comments(comments, pages("get_pr_comments", repo_url(repo, {"pulls", id, "comments"}), true));
  sort_by_timestamp(comments);
  return comments;
}

// ---- app processor ---------------------------------------------------------

GithubAppApiProcessor::GithubAppApiProcessor(std::string app_id, std::string private_key, std::string installation_id,
                                             std::string org, Clock clock)
    : GithubApiProcessor({}, std::move(org)),
      app_id_(std::move(app_id)),
      private_key_(std::move(private_key)),
      installation_id_(std::move(installation_id)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Returns the cached token until five minutes before its expiry. After that it mints a new one: an
// RS256 JWT issued 60 s in the past and valid for 600 s, exchanged at the installation's
// access_tokens endpoint.
std::string GithubAppApiProcessor::installation_token() {
  const auto now = clock_();
  // For example, an expiry at 12:00 keeps the cached token in use until 11:55.
  if (!token_.empty() && now < expires_at_ - kTokenRefreshMargin) return token_;

  const int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Backdating iat by 60 s keeps a local clock that runs slightly fast from making the JWT appear
  // issued in the future.
  auto jwt = auth::sign_rs256_jwt(Json::object(), {{"iat", issued - 60}, {"exp", issued + 600}, {"iss", app_id_}},
                                  private_key_);
  if (!jwt) throw ToolkitError("Failed to generate JWT token: " + jwt.error());

  // The id must be all digits, since it becomes a path segment of the token request.
  if (installation_id_.empty() ||
      !std::all_of(installation_id_.begin(), installation_id_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ToolkitError("Failed to get installation token: the installation id must be a number");
  }
  http::Request request = http::Request::post(api_url({"app", "installations", installation_id_, "access_tokens"}),
                                              http::Body::json(Json::object()));
  // The headers are set directly and the request goes through http::send, not send, so
  // auth_headers, which calls back here, is never used and there is no rate-limit waiting. A
  // deadline, when set, still bounds the request.
  request.headers = {{"Authorization", "Bearer " + *jwt},
                     {"Accept", std::string(kAccept)},
                     {"X-GitHub-Api-Version", std::string(kApiVersion)}};
  request.total_timeout = kTimeout;
  if (deadline_) request = deadline_->bound(std::move(request));
  auto response = http::send(request);
  if (!response) throw ToolkitError("Failed to get installation token: " + response.error().text);
  const Json answer = prefixed("Failed to get installation token: ", [&] {
    return vendor_answer_or_throw(*response, "GitHub", "an installation token", [](const Json& token) {
      return member(token, "token").is_string() && !member(token, "token").get<std::string>().empty();
    }, {201, 200});
  });
  // The shape check above guarantees the token is a non-empty string.
  const std::string token = member(answer, "token").get<std::string>();
  const int64_t expires = epoch_of(member(answer, "expires_at"));
  token_ = token;
  // A missing or unparseable expires_at falls back to one hour from now.
  expires_at_ = expires > 0 ? std::chrono::system_clock::time_point(std::chrono::seconds(expires))
                            : now + std::chrono::hours(1);
  return token_;
}

http::Headers GithubAppApiProcessor::auth_headers() {
  return {{"Authorization", "Bearer " + installation_token()},
          {"Accept", std::string(kAccept)},
          {"X-GitHub-Api-Version", std::string(kApiVersion)}};
}

// Lists the installation's repositories from the answer object's "repositories" list. When that
// endpoint is GitHub's own 404, it falls back to the organization's repositories in the same walk,
// so both listings together stay under one bound.
Json GithubAppApiProcessor::list_all_repos() {
  const std::string prefix = "GithubAppAPIProcessor.list_all_repos:: ";
  Json repos = Json::array();
  extractors::WalkBound walk("repositories");
  try {
    bool missing = false;
    walk_pages("list_all_repos", api_url({"installation", "repositories"}), true, walk, repos, {"repositories"},
               &missing);
    if (missing) {
      log_warning(prefix + "Installation repos endpoint returned 404, trying org/user endpoint");
      if (org_.empty()) {
        log_warning(prefix + "Cannot use fallback - org not specified");
        // Without an organization the fallback address cannot be built, so whatever was gathered
        // so far, here nothing, is returned.
        return repos;
      }
      check_github_name("organization", org_);
      walk_pages("list_all_repos", api_url({"orgs", org_, "repos"}), true, walk, repos);
    }
  } catch (const extractors::ExtractionCut& cut) {
    log_warning(prefix + cut.what());
  }
  return repos;
}

// ---- Actions ---------------------------------------------------------------

GithubActionsApiProcessor::GithubActionsApiProcessor(std::string api_key) : api_key_(std::move(api_key)) {}

// Builds its own request with the connection-test deadline and no rate-limit waiting, then applies
// the same drawing check as the token processor.
bool GithubActionsApiProcessor::test_connection() {
  auto url = http::Url::parse(std::string(GithubApiProcessor::kApiBase) + "/octocat");
  if (!url) throw ToolkitError("GitHub API address: " + url.error());
  http::Request request = http::Request::get(std::move(*url));
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.total_timeout = kConnectionTestDeadline;
  auto response = http::send(request);
  // A transport failure, where no answer came at all, is reported apart from a wrong answer.
  if (!response) throw ToolkitError("Connection failed: GitHub could not be read: " + response.error().text);
  prefixed("Connection failed: ", [&] { expect_octocat(*response); });
  return true;
}

// Reads a workflow run or, with jobs, its list of jobs. GitHub's own 404 gives nullopt; a
// transport failure or any other bad answer is logged and thrown.
std::optional<Json> GithubActionsApiProcessor::get_run_part(const std::string& owner, const std::string& repo,
                                                            const std::string& run_id, bool jobs) {
  check_github_name("owner", owner);
  check_github_name("repository", repo);
  auto url = http::Url::parse(GithubApiProcessor::kApiBase);
  if (!url) throw ToolkitError("GitHub API address: " + url.error());
  url->segments({"repos", owner, repo, "actions", "runs", run_id});
  if (jobs) url->segment("jobs");
  http::Request request = http::Request::get(std::move(*url));
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.total_timeout = GithubApiProcessor::kTimeout;
  const std::string what = (jobs ? "jobs of run " : "run ") + run_id + " in " + owner + "/" + repo;
  auto response = http::send(request);
  if (!response) {
    log_error("GithubActionsAPIProcessor:: Exception occurred while fetching " + what + ": " +
              response.error().text);
    throw ToolkitError("GitHub could not be read: " + response.error().text);
  }
  // GitHub's own 404: no such run.
  if (is_own_not_found(*response)) return std::nullopt;
  try {
    // The jobs answer must be an object holding a "jobs" list; the run answer must be an object.
    return vendor_answer_or_throw(*response, "GitHub", jobs ? "the run's jobs" : "a workflow run",
                                  jobs ? object_with_list("jobs") : std::function<bool(const Json&)>(is_json_object));
  } catch (const std::exception& error) {
    log_error("GithubActionsAPIProcessor:: Error occurred while fetching " + what + " with " +
              answer_text(*response) + ": " + error.what());
    throw;
  }
}

std::optional<Json> GithubActionsApiProcessor::get_run_info(const std::string& owner, const std::string& repo,
                                                            const std::string& run_id) {
  return get_run_part(owner, repo, run_id, false);
}

std::optional<Json> GithubActionsApiProcessor::get_jobs_list(const std::string& owner, const std::string& repo,
                                                             const std::string& run_id) {
  return get_run_part(owner, repo, run_id, true);
}

}  // namespace morvane::toolkit
