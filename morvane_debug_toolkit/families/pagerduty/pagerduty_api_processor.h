// The incident pager's REST API (version 2) at its fixed host, reached with
// an API token. Every call goes through the one HTTP client with a time-out;
// ids reach the path only as encoded segments. Listings are read page by
// page (offset and limit, while the answer says `more`), at most kMaxItems
// items; a listing cut there, or failing on a later page, says so to a caller
// that asks and keeps what it read.
//
// Every failure (no answer, a status outside 2xx, a body that is not JSON)
// is logged with the operation's own words and thrown as ToolkitError with
// the vendor's status and words: no call answers nothing for a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class PdApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://api.pagerduty.com";
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  static constexpr int kPageSize = 100;
  //! Items of one listing read at most, as every walk's bound.
  static constexpr size_t kMaxItems = 5000;

  //! `configured_email` is sent as `From` on writes when not empty.
  PdApiProcessor(std::string api_key, std::string configured_email);

  //! Every incident, over all pages, at most kMaxItems. Without `unread` a
  //! failed page throws and a cut is only logged; with it, both end the
  //! listing with what was read, and `unread` says why it stopped (the
  //! failure, or the cut), empty when it was read whole.
  Json fetch_incidents(std::string* unread = nullptr);
  Json fetch_incident(const std::string& incident_id);
  Json fetch_services(std::string* unread = nullptr);
  Json fetch_service(const std::string& service_id);
  //! The incident's alerts, over all pages, bounded as fetch_incidents.
  Json fetch_alerts(const std::string& incident_id, std::string* unread = nullptr);
  Json fetch_specific_alert(const std::string& incident_id, const std::string& alert_id);
  Json list_notes(const std::string& incident_id);
  //! POST /incidents/<id>/notes {"note": {"content"}}; the vendor's answer,
  //! which must hold the note written (an empty or other 2xx answer throws).
  Json create_note(const std::string& incident_id, const std::string& content);
  Json fetch_users(const std::string& user_id);
  //! GET /users: true on 200 with a list of users; else logs "Auth test
  //! failed: ..." and throws the status and what came.
  bool test_connection() override;

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(http::Url url) const;
  //! The JSON of one call; failures are logged as `failure_log` + the cause.
  Json call(const http::Request& request, const std::string& failure_log) const;
  //! Member `member` of every page of a listing, at most kMaxItems.
  Json pages(const http::Url& first, std::string_view member, const std::string& failure_log,
             std::string* unread) const;
  //! The JSON of an answer of one of `statuses` that `shaped` accepts; any
  //! other answer is logged as `failure_log` + the cause and thrown.
  Json shaped_call(const http::Request& request, std::string_view expected,
                   const std::function<bool(const Json&)>& shaped, const std::string& failure_log,
                   std::initializer_list<long> statuses) const;

  std::string api_key_;
  std::string configured_email_;
};

}  // namespace morvane::toolkit
