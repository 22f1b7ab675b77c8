// The CI server's REST API with HTTP basic authentication (user name and API
// token): trigger a job, read a job's last build (of a branch for
// multibranch pipelines), list every job through its folders, and a job's
// parameter definitions.
//
// With crumbs enabled, a crumb is fetched from /crumbIssuer/api/json before
// the first request and sent in the header the server names; an answer 403
// drops it, fetches a fresh one and sends the request once more. Job paths
// ("folder/job") become "/job/folder/job/job", each part one encoded
// segment. Every call has a time-out and verifies TLS; console text is read
// up to kMaxConsoleBytes.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class JenkinsAPIProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{90'000};
  static constexpr std::chrono::milliseconds kJobTimeout{120'000};
  //! Folder levels descended at most when listing jobs.
  static constexpr int kMaxDepth = 10;
  //! Jobs and folders listed at most, as every walk's bound.
  static constexpr size_t kMaxJobs = 5'000;
  static constexpr size_t kMaxConsoleBytes = 1024 * 1024;

  //! Throws "API Token is required when not using crumb authentication"
  //! without a token and without crumbs.
  JenkinsAPIProcessor(std::string url, std::string username, std::string api_token = {}, bool crumb = false);

  //! GET <url>/api/json: true on 200 with the server's description (JSON
  //! naming its `_class`), else throws the status and what came.
  bool test_connection() override;

  //! Fetches and keeps a crumb and its header's name; nothing when the
  //! server gives none (logged).
  std::optional<std::string> fetch_crumb();

  //! POST .../buildWithParameters with `parameters` (an object) as form
  //! fields, or .../build?delay=0sec without; true on 201, else throws
  //! "Failed to trigger job build: ...".
  bool run_job(const std::string& job_name, const Json& parameters = Json::object());

  //! Every job and folder below `folder_path` as {name, class, full_path},
  //! a folder's jobs following it, at most kMaxJobs. What it could not list
  //! goes to `gaps` (when given) as one text each, and the walk goes on: a
  //! folder whose listing failed (the status and what came), a folder past
  //! `max_depth`, the cut at kMaxJobs (after which nothing more is listed).
  Json get_all_jobs_recursive(const std::string& folder_path = {}, int depth = 0, int max_depth = kMaxDepth,
                              std::vector<std::string>* gaps = nullptr);

  //! The job's parameter definitions; empty when it has none. A failed read
  //! (another status than 200, an answer that is not the job's JSON) is
  //! logged and thrown: unknown parameters are not an empty list.
  Json get_job_parameters(const std::string& job_name);

  //! One row per branch of a multibranch job; throws for another job.
  OrderedJson get_all_branches(const std::string& job_name);

  //! One build row (Time, Build #, Status, Parameters, Logs; Branch and Job
  //! Type for a multibranch job's branch). Throws when the job or build
  //! cannot be read, and for a multibranch job without a branch.
  OrderedJson get_last_build(const std::string& job_name, const std::optional<std::string>& branch_name = std::nullopt);

  //! "/job/a/job/b" for "a/b" (empty parts dropped), each part encoded.
  static std::string job_path(const std::string& job_name);

  const std::optional<std::string>& crumb() const { return crumb_; }

  //! Every later request (the crumb's and a retry's too) shares `deadline`:
  //! a task's requests take at most its time together.
  void share_deadline(const CallDeadline& deadline) { deadline_ = deadline; }

 private:
  //! The server's address with `job_name`'s job path and `tail` appended.
  http::Url address(const std::string& job_name, std::initializer_list<std::string_view> tail = {}) const;
  http::Request request(std::string method, http::Url url, std::chrono::milliseconds timeout) const;
  //! Sends with the crumb when enabled, once more after a 403 with a fresh
  //! one; a transport failure is logged ("Request failed: ...") and thrown.
  http::Response make_request(http::Request request);
  //! Lists `folder_path` into `jobs` and descends its folders; false once
  //! the bound is reached.
  bool list_folder(const std::string& folder_path, int depth, int max_depth, Json& jobs,
                   std::vector<std::string>& gaps, extractors::WalkBound& walk);
  //! The job's class and branch summary.
  Json job_info(const std::string& job_name);
  //! The build's console text, cut at kMaxConsoleBytes with a note; when it
  //! cannot be read (another status, a page), a note saying why.
  std::string console_text(http::Url url);
  OrderedJson build_row(const Json& build, const std::string& logs) const;

  std::string url_;
  std::string username_;
  std::string api_token_;
  bool crumb_enabled_ = false;
  std::optional<std::string> crumb_;
  std::optional<std::string> crumb_header_;
  //! While set (a connection test), every request shares it.
  std::optional<CallDeadline> deadline_;
};

}  // namespace morvane::toolkit
