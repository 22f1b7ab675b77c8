// Any SQL database reached by a connection-string URI
// ("dialect[+driver]://user:password@host:port/database?option=value"): the
// dialect picks the client (postgresql through libpq, mysql and mariadb
// through libmariadb, sqlite through SQLite), the driver part is dropped, and
// the parts are passed to the client one by one, never as a pasted text.
// Dialects without a client here (mssql, oracle, ...) fail with a text naming
// the supported ones. Neither the URI nor its password appears in any text.
//
// Thread: a processor holds only the parsed URI; each call opens and closes
// its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/framework/processor.h"
#include "families/sql/sql_task.h"

namespace morvane::toolkit {

//! A connection-string URI in parts, user-info and options decoded.
struct DbUri {
  enum class Client { postgresql, mariadb, sqlite };
  Client client = Client::postgresql;
  std::string dialect;  //!< as written, lower case
  std::string user, password, host, port, database;
  std::string path;  //!< sqlite: the file, empty for an in-memory database
  std::vector<std::pair<std::string, std::string>> options;

  //! Throws ToolkitError for an unreadable URI or an unsupported dialect.
  static DbUri parse(std::string_view uri);
  //! "dialect://host:port/database" (sqlite: "sqlite:///path"): no user-info,
  //! no options.
  std::string describe() const;
};

class DBConnectionStringProcessor : public Processor {
 public:
  //! Parses at once: an unreadable URI throws here.
  explicit DBConnectionStringProcessor(std::string_view connection_string);

  //! Runs "SELECT 1".
  bool test_connection() override;

  //! Runs one statement with the store's server-side time-out
  //! (statement_timeout, max_statement_time or max_execution_time, a SQLite
  //! progress handler) and a cancel past it; rows are read as they stream,
  //! up to the byte cap. A time-out throws sql::QueryTimeout naming
  //! execute_sql_query.
  sql::QueryResult get_query_result(const std::string& query, int64_t timeout_seconds = sql::kDefaultTimeoutSeconds,
                                    size_t byte_cap = sql::kMaxResultBytes);
  //! The same for one of the toolkit's own statements with `params` bound to
  //! its placeholders, written as the client reads them: $1, $2, ... for
  //! postgresql, ?1, ?2, ... for sqlite, ? for mysql and mariadb. MariaDB's
  //! text protocol has no binding: each ? outside a quoted text becomes the
  //! value as a hexadecimal literal (X'...'), which no backslash or quote in
  //! it can end, whatever the server's SQL mode. More values than
  //! placeholders, or fewer, throws.
  sql::QueryResult get_bound_query_result(const std::string& query, const std::vector<std::string>& params,
                                          int64_t timeout_seconds = sql::kDefaultTimeoutSeconds,
                                          size_t byte_cap = sql::kMaxResultBytes);

  const DbUri& uri() const { return uri_; }

 private:
  DbUri uri_;
};

}  // namespace morvane::toolkit
