// A Metabase server reached with an API key, for connection tests only.
#pragma once

#include <chrono>
#include <string>

#include "core/framework/processor.h"

namespace morvane::toolkit {

class MetabaseApiProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  //! `host` loses a trailing "/".
  MetabaseApiProcessor(std::string host, std::string api_key);

  //! GET /api/user/current: true only on 200 with the current user (an
  //! object with its `id`); else throws "Metabase connection failed: " and
  //! the status with Metabase's words or what came instead (a sign-in page,
  //! an empty body, JSON of another shape), "Could not connect to Metabase at HOST: "
  //! (no connection) or "Metabase connection timed out: " (time-out), each
  //! followed by the cause.
  bool test_connection() override;

 private:
  std::string host_;
  std::string api_key_;
};

}  // namespace morvane::toolkit
