// VictoriaLogs' LogsQL query endpoint. Requests carry the user's own headers
// (or Basic authentication); their values never reach a log line or an error
// text. Answers are JSON Lines, read one item per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class VictoriaLogsApiProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{60'000};
  static constexpr int64_t kDefaultPort = 9428;

  //! From the processor arguments `VICTORIA_LOGS_PROTOCOL` (default "http"),
  //! `VICTORIA_LOGS_HOST` (required), `VICTORIA_LOGS_PORT` (default 9428),
  //! `SSL_VERIFY` (default true) and `VICTORIA_LOGS_HEADERS` (a JSON object,
  //! as text or object; any other text is a Basic credential). Throws
  //! ToolkitError when the host is missing or the address is unusable.
  explicit VictoriaLogsApiProcessor(const Json& arguments);

  //! POSTs the form of a LogsQL query; {"data": items}, one item per
  //! non-empty line: an object as it is, another JSON value as {"value"},
  //! a line that is not JSON as {"text"}. Throws on a failed call, a status
  //! outside 2xx, an HTML page, or an answer none of whose lines is JSON,
  //! naming the status and the answer's first words.
  Json query_logsql(const std::string& query, std::optional<int64_t> limit = std::nullopt,
                    const std::string& start = {}, const std::string& end = {}, const std::string& timeout = {});
  Json fetch_field_values(const std::string& field, const std::string& time_filter = "_time:1h",
                          int64_t limit = 100);
  Json fetch_field_names(const std::string& time_filter = "_time:1h", int64_t limit = 1000);
  //! "* | limit 1"; true when the server answered JSON Lines (or nothing),
  //! else throws the failure.
  bool test_connection() override;

  const std::string& base_url() const { return base_; }

 private:
  std::string base_;
  bool verify_tls_ = true;
  http::Headers headers_;
};

//! A yes-or-no setting given as a bool or a text ("true", "1", "yes" in any
//! case are yes); `fallback` when absent or null.
bool victoria_logs_flag(const Json& value, bool fallback);

}  // namespace morvane::toolkit
