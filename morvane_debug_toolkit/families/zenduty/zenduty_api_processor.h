// The on-call service's REST API at its fixed host, reached with an API
// token; every call has the toolkit's 90-second time-out, and incident
// numbers reach the path only as encoded segments.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class ZenDutyApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://www.zenduty.com/api";
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  explicit ZenDutyApiProcessor(std::string api_key);

  //! POST /incidents/<number>/note/ {"note": content}: the vendor's answer.
  //! A failure is logged ("HTTP error occurred: ..." for an error status,
  //! "Error creating note for incident <number>: ..." otherwise) and thrown
  //! with the vendor's status and words.
  Json create_note(uint64_t incident_number, const std::string& content);
  //! GET /account/members: true when the answer is a list with members,
  //! false (logged) otherwise; an error status or no answer is logged and
  //! thrown with the vendor's words, so a refused key says why.
  bool test_connection() override;

 private:
  std::string api_key_;
};

}  // namespace morvane::toolkit
