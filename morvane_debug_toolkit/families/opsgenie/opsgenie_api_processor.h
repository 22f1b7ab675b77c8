// The alerting service's REST API at its fixed host, reached with a
// "GenieKey" API key: alerts (v2), incidents (v1), teams and escalation
// policies. Every call goes through the one HTTP client with a 90-second
// time-out; ids reach the path only as encoded segments, and an empty id is
// refused before anything is sent.
//
// Every failure (no answer, a status outside 2xx, a body that is not JSON)
// is logged as "Exception occurred while <doing> with error: ..." and thrown
// as ToolkitError with the vendor's status and words: no operation answers
// nothing for a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! A responder as the API takes it: "team:<name>" gives {type team, name},
//! "user:<user name>" {type user, username}; any other entry names a team.
Json opsgenie_responder(std::string_view entry);

//! What a new alert carries; unset texts are left out of the request.
struct OpsGenieNewAlert {
  std::string message;
  std::optional<std::string> alias, description, entity, priority, source, user, note;
  std::vector<std::string> responders, visible_to, actions, tags;
  Json details = Json::object();
};

//! What a new incident carries; unset members are left out of the request.
struct OpsGenieNewIncident {
  std::string message;
  std::optional<std::string> description, priority, note;
  std::vector<std::string> responders, tags;
  std::optional<Json> details, status_page_entry;
  std::optional<bool> notify_stakeholders;
};

class OpsGenieApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://api.opsgenie.com";
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  explicit OpsGenieApiProcessor(std::string ops_genie_api_key);

  //! GET v2/escalations: true on 200 with a list under `data`; else throws
  //! "Ops Genie API request failed: " with the status and what came.
  bool test_connection() override;
  //! The answer's `data` (a list).
  Json fetch_escalation_policies();
  Json fetch_teams();
  //! One page of alerts, read in place (AnswerItems): at most `limit` kept.
  AnswerItems fetch_alerts(const std::string& query = {}, int64_t limit = 100, int64_t offset = 0);
  Json get_alert(const std::string& alert_id);
  //! The vendor's answer (an accepted request: result, requestId).
  Json create_alert(const OpsGenieNewAlert& alert);
  //! The message, then the description, then the priority, each only when
  //! given, one request each; the last answer (null when none was made).
  Json update_alert(const std::string& alert_id, const std::optional<std::string>& message,
                    const std::optional<std::string>& description, const std::optional<std::string>& priority);
  Json acknowledge_alert(const std::string& alert_id, const std::optional<std::string>& user,
                         const std::optional<std::string>& note, const std::optional<std::string>& source);
  Json close_alert(const std::string& alert_id, const std::optional<std::string>& user,
                   const std::optional<std::string>& note, const std::optional<std::string>& source);
  Json create_incident(const OpsGenieNewIncident& incident);
  Json get_incident(const std::string& incident_id);
  //! The incidents (an empty list when the answer has none).
  Json list_incidents(const std::string& query, int64_t limit, int64_t offset);
  Json close_incident(const std::string& incident_id, const std::optional<std::string>& note);
  Json get_request_status(const std::string& request_id);
  //! {message_update, description_update, priority_update}: the answers of
  //! the requests made, one per value given; {} when none was.
  Json update_incident(const std::string& incident_id, const std::optional<std::string>& message,
                       const std::optional<std::string>& description, const std::optional<std::string>& priority);
  //! With {note} when a note is given, else {}.
  Json resolve_incident(const std::string& incident_id, const std::optional<std::string>& note);
  Json reopen_incident(const std::string& incident_id, const std::optional<std::string>& note);
  Json add_incident_note(const std::string& incident_id, const std::string& note);
  //! The notes (an empty list when the answer has none); each of the
  //! paging values is sent only when given.
  Json list_incident_notes(const std::string& incident_id, const std::optional<std::string>& offset,
                           const std::optional<std::string>& direction, int64_t limit,
                           const std::optional<std::string>& order);

 private:
  //! An address under the host, each of `segments` encoded.
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(std::string method, http::Url url, const std::optional<Json>& body = std::nullopt) const;
  //! The JSON of the answer; a failure is logged as "Exception occurred while
  //! " + `doing` + " with error: " and thrown.
  Json call(const http::Request& request, const std::string& doing) const;
  //! The `data` of a 200 answer: a list when `list`, else an object; any
  //! other answer throws with the vendor's words or what came instead.
  Json read_data(const http::Request& request, const std::string& doing, bool list) const;

  std::string api_key_;
};

}  // namespace morvane::toolkit
