// The GitOps server's REST API (/api/v1) with a bearer token: applications,
// their deployment history, health and revision history, auto-sync and
// rollback. Every call goes through the one HTTP client with the toolkit's
// 90-second time-out and TLS verified; an application's name reaches the
// path only as one encoded segment.
//
// A status the call does not expect, or a 200 body that is not JSON, throws
// ToolkitError naming what failed, the status and the server's own words; a
// transport failure is logged and thrown with the client's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class ArgoCDAPIProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  ArgoCDAPIProcessor(std::string argocd_server, std::string argocd_token);

  //! GET /api/v1/projects: true on 200 with the server's project list, else
  //! throws "Connection failed: ..." with the status and what came.
  bool test_connection() override;

  //! Every application (the listing's JSON).
  Json get_deployment_info();
  //! Every application, read in place one at a time (`items`; none when
  //! the listing writes them as null).
  AnswerItems deployment_items();
  //! The application, or nothing when the server knows none of that name (404).
  std::optional<Json> get_application_details(const std::string& app_name);
  //! Removes spec.syncPolicy.automated.
  Json disable_auto_sync(const std::string& app_name);
  //! Puts `automated` (what disable_auto_sync removed) back.
  Json restore_auto_sync(const std::string& app_name, const Json& automated);
  //! Rolls the application back to the history entry `deployment_id`.
  void update_application_revision(const std::string& app_name, const std::string& target_revision,
                                   int64_t deployment_id);
  //! {status, sync_status} of the application, "Unknown" where missing;
  //! nothing when there is no such application (404).
  std::optional<Json> get_application_health(const std::string& app_name);
  //! The listing's applications read in place, `limit` = count when given
  //! and at most `count` of them kept.
  AnswerItems fetch_apps(std::optional<int64_t> count = std::nullopt);
  //! The application with status.history cut to its first `count` entries
  //! when count is above 0; nothing when there is no such application (404).
  std::optional<Json> get_revision_history(const std::string& app_name, std::optional<int64_t> count = std::nullopt);

 //! Every later request shares `deadline`: a task's requests take at most
  //! its time together.
  void share_deadline(const CallDeadline& deadline) { deadline_ = deadline; }

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(std::string method, http::Url url) const;
  //! The answer; a transport failure is logged as "Exception occurred while
  //! <doing> with error: ..." and thrown.
  http::Response send(const http::Request& request, std::string_view doing) const;
  //! The JSON of a 200 answer that `shaped` accepts; nothing on 404 when
  //! `missing_is_none`; else throws `failure` + ": " + the server's answer
  //! (its words, or what came instead of `expected`).
  std::optional<Json> read_json(const http::Request& request, std::string_view doing, const std::string& failure,
                                std::string_view expected, const std::function<bool(const Json&)>& shaped,
                                bool missing_is_none = false) const;
  //! read_json for a listing of applications, read in place (at most
  //! `most`).
  AnswerItems read_applications(const http::Request& request, std::string_view doing, const std::string& failure,
                                std::size_t most = std::numeric_limits<std::size_t>::max()) const;

  std::string server_;
  std::string token_;
  std::optional<CallDeadline> deadline_;
};

//! The server's address without trailing "/" and without the API's own
//! prefix "/api/v1", which every request adds: an address typed with it
//! reaches the same API.
std::string argocd_server_base(std::string_view server);

//! The service-catalogue entries of the applications named by the keys of
//! `model_data`: {"entries": [{"service_name": name, "tools": ["ArgoCD"]}]};
//! {"entries": []} when there are none.
Json extract_argocd_apps(const std::string& account_id, const Json& model_data);

}  // namespace morvane::toolkit
