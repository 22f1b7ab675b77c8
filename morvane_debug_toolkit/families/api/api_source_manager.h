// The API kind: one HTTP request that a task describes in full (method,
// address, headers, body, cookies, time-out), sent through the one HTTP
// client and answered as an API_RESPONSE.
//
// Only http and https addresses are called. TLS is verified unless the task
// sets `ssl_verify` to false. GET and DELETE send the payload as query
// values, POST, PUT and PATCH as the body. The answer's size is bounded by the
// client; JSON answers are parsed with its depth limit.
#pragma once

#include <chrono>

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/api_task.pb.h"

namespace morvane::toolkit {

using ApiTask = core::protos::playbooks::Api;

class ApiSourceManager : public SourceManager {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{120};
  //! A task's own time-out is cut to this.
  static constexpr std::chrono::seconds kMaxTimeout{24 * 3600};

  ApiSourceManager();

  //! Needs no connector. Throws "Error while executing API call task: ..."
  //! when the request cannot be built or sent; any answered status is a
  //! result.
  TaskOutcome execute_http_request(const TimeRange& time_range, const ApiTask& api_task,
                                   const Connector* api_connector) const;
};

}  // namespace morvane::toolkit
