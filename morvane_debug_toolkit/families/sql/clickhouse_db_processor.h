// A ClickHouse server reached over its HTTP interface on the one HTTP
// client: each query is one POST of the query text followed by
// "FORMAT JSONCompact", the database and the server-side time limit
// (`max_execution_time`) as settings in the address, the user and password
// in headers. The transfer's own time-out ends a call the server does not,
// so no call outlives its time-out by more than a short margin.
//
// Identifiers reach the listings' statements only between backticks, a
// backtick doubled and a backslash escaped. The native protocol has no
// client here: that interface is refused with a text naming the supported
// ones. Error texts never carry the password. Answers are the SQL family's
// QueryResult, cut at its size cap.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/errors.h"
#include "core/framework/processor.h"
#include "families/sql/sql_task.h"

namespace morvane::toolkit {

//! `name` between backticks, safe as one ClickHouse identifier.
std::string clickhouse_identifier(std::string_view name);

class ClickhouseDBProcessor : public Processor {
 public:
  //! Added to the transfer's time-out beyond the server's limit, so the
  //! server's own time-out text arrives first when it can.
  static constexpr std::chrono::seconds kTransferMargin{5};

  //! `interface` "http" (the default when empty) or "https"; anything else
  //! throws. `port` must be a number.
  ClickhouseDBProcessor(std::string interface, std::string host, std::string port, std::string user,
                        std::string password, std::optional<std::string> database = std::nullopt);

  //! "SELECT 1"; throws with the server's text on failure.
  bool test_connection() override;
  //! SHOW DATABASES without the system ones.
  std::vector<std::string> fetch_databases();
  //! SHOW TABLES FROM each database.
  std::map<std::string, std::vector<std::string>> fetch_tables(const std::vector<std::string>& databases);
  //! DESCRIBE TABLE of each table: per column a {DESCRIBE column: value} object.
  std::map<std::string, std::map<std::string, std::vector<Json>>> fetch_table_details(
      const std::map<std::string, std::vector<std::string>>& tables);
  //! Runs `query` with a time limit of `timeout_seconds` (0 or less: the
  //! default): values as text (JSON for other than strings), NULL as none.
  //! Throws sql::QueryTimeout past the limit (the server's text when the
  //! server ended it), ToolkitError otherwise.
  sql::QueryResult get_query_result(const std::string& query,
                                    int64_t timeout_seconds = sql::kDefaultTimeoutSeconds);

 private:
  std::string scrub(std::string text) const;

  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string user_;
  std::string password_;
  std::optional<std::string> database_;
};

}  // namespace morvane::toolkit
