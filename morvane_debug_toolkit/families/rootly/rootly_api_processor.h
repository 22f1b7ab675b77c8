// The incident tracker's REST API (JSON:API, version 1) at its fixed host,
// reached with a bearer token; every call has the toolkit's 90-second
// time-out, and ids reach the path only as encoded segments.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class RootlyApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://api.rootly.com/v1";
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  explicit RootlyApiProcessor(std::string api_key);

  //! POST /incidents/<id>/events/ with an internal event of `content`: the
  //! vendor's answer. A failure is logged ("HTTP error occurred: ..." for an
  //! error status, "Error creating timeline event for incident <id>: ..."
  //! otherwise) and thrown with the vendor's status and words.
  Json create_timeline_event(const std::string& incident_id, const std::string& content);
  //! GET /users/me: true when the answer has `data`, false (logged) when it
  //! has none; an error status or no answer is logged and thrown with the
  //! vendor's words, so a refused key says why.
  bool test_connection() override;

 private:
  std::string api_key_;
};

}  // namespace morvane::toolkit
