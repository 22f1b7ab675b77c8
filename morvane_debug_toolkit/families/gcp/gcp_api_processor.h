// Listings of a Google Cloud project's services for the asset index and the
// agent. Every listing follows its pages and, unless asked to throw, never
// throws: a failure is logged ("Error listing <what>: <e>") and what was read
// so far is returned.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/framework/processor.h"
#include "core/framework/walk_bound.h"
#include "core/utils/auth/google_api.h"

namespace morvane::toolkit {

class GcpApiProcessor : public Processor {
 public:
  //! Pages read at most per listing.
  static constexpr int kMaxPages = auth::GoogleApi::kMaxPages;
  //! The member of a listed item whose details could not be read: why.
  static constexpr const char* kDetailsFailure = "details_failure";

  GcpApiProcessor(std::string project_id, const std::string& service_account_json);

  //! While one lives, every listing is one walk under `bound`: each page is
  //! read through it (WalkBound::read_page), each listed item is admitted to
  //! it, and the listings stop at the first stop (a failed page, the bound)
  //! without throwing, so the caller keeps what they answered; stop()
  //! rethrows that stop. Listings after a stop answer nothing.
  class Walk {
   public:
    Walk(GcpApiProcessor& processor, extractors::WalkBound& bound) : processor_(processor), bound_(bound) {
      processor_.walk_ = this;
    }
    ~Walk() { processor_.walk_ = nullptr; }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    //! Throws the stop the walk met, if any.
    void stop() const {
      if (stop_) std::rethrow_exception(stop_);
    }

   private:
    friend class GcpApiProcessor;
    GcpApiProcessor& processor_;
    extractors::WalkBound& bound_;
    std::exception_ptr stop_;
  };

  //! True when the project answers with its own id; throws "GCP connection
  //! test failed: <e>".
  bool test_connection() override;
  //! One zone's instances, or every zone's (aggregated) when `zone` is empty.
  Json compute_list_instances(const std::string& zone = "");
  Json compute_list_instance_groups(const std::string& zone = "");
  Json storage_list_buckets();
  Json sql_list_instances();
  Json sql_list_databases(const std::string& instance);
  Json redis_list_instances();
  //! With `failures_throw`, a failed read throws (naming Google's status and
  //! words) in place of the partial list: for the agent, which must not read
  //! a refused key as "no policies".
  Json monitoring_list_alert_policies(const std::string& filter = "", bool failures_throw = false);
  Json monitoring_list_notification_channels();
  //! Functions with their environment variable names, never their values.
  Json functions_list();
  Json cloudrun_list_services();
  Json pubsub_list_topics();
  Json pubsub_list_subscriptions();
  //! Each dataset's details. A dataset or table whose details could not be
  //! read is kept with its ids and, under kDetailsFailure, why (the status
  //! and Google's words); it is logged too.
  Json bigquery_list_datasets();
  //! Each table's details, as the datasets'.
  Json bigquery_list_tables(const std::string& dataset_id);
  Json network_list_networks();
  //! One region's subnetworks, or every region's when `region` is empty.
  Json network_list_subnetworks(const std::string& region = "");
  Json network_list_firewall_rules();
  Json network_list_forwarding_rules();
  //! Secrets' metadata only; their versions' payloads are never read.
  Json secrets_list();
  Json iam_list_service_accounts();
  Json logging_list_sinks();
  Json logging_list_metrics();

 private:
  //! Every item under `items_key` over the pages of `url` (pageToken /
  //! nextPageToken), each passed through `shape`; partial on failure, or
  //! the failure thrown when `failures_throw`.
  Json list_pages(const std::string& what, const http::Url& url, const std::string& items_key,
                  const std::function<Json(const Json&)>& shape, bool failures_throw = false);
  //! The same over an aggregated listing, whose `items` map a scope
  //! ("zones/<z>", "regions/<r>") to {items_key: [...]}; `shape` gets the
  //! scope without `scope_prefix`.
  Json list_aggregated(const std::string& what, const http::Url& url, const std::string& items_key,
                       const std::string& scope_prefix, const std::function<Json(const Json&, const std::string&)>& shape);
  //! Calls `on_answer` with every page's answer until the last page, a
  //! failure (logged; thrown again when `failures_throw`) or kMaxPages.
  void follow_pages(const std::string& what, const http::Url& url, const std::function<void(const Json&)>& on_answer,
                    bool failures_throw = false);
  //! `base` + "/projects/<project>" + the segments, each encoded. Never
  //! throws: an empty segment leaves a problem that the pager reports.
  http::Url project_url(std::string_view base, std::initializer_list<std::string_view> segments) const;

  //! Admits one listed item to the walk, if there is one; false once it
  //! stopped (the cut is then the walk's stop).
  bool admit();

  auth::GoogleApi api_;
  Walk* walk_ = nullptr;
};

}  // namespace morvane::toolkit
