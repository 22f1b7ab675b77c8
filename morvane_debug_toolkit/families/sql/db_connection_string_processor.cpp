#include "families/sql/db_connection_string_processor.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/http/url.h"
#include "common/text.h"
#include "families/sql/postgres_db_processor.h"
#include "core/framework/store_text.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kSupported = "postgresql, mysql, mariadb, sqlite";

// The options a URI may carry, per client; any other is refused so that
// nothing unexpected reaches the client.
bool option_allowed(DbUri::Client client, std::string_view name) {
  switch (client) {
    case DbUri::Client::postgresql:
      return name == "sslmode" || name == "sslrootcert" || name == "sslcert" || name == "sslkey" ||
             name == "application_name" || name == "target_session_attrs";
    case DbUri::Client::mariadb:
      return name == "charset";
    case DbUri::Client::sqlite:
      return false;
  }
  return false;
}

bool is_timeout_error(unsigned int code) {
  return code == ER_STATEMENT_TIMEOUT || code == 3024 /* MySQL's ER_QUERY_TIMEOUT */;
}

sql::QueryResult run_mariadb(const DbUri& uri, const std::string& query, int64_t timeout, size_t byte_cap) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> handle(mysql_init(nullptr), &mysql_close);
  if (!handle) throw ToolkitError("Could not allocate a MySQL connection");
  MYSQL* mysql = handle.get();
  const unsigned int connect_timeout = static_cast<unsigned int>(timeout);
  // The transfer's own time-out backs the server's up.
  const unsigned int io_timeout = static_cast<unsigned int>(timeout + 5);
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  std::string charset = "utf8mb4";
  for (const auto& [name, value] : uri.options) {
    if (name == "charset") charset = value;
  }
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, charset.c_str());
  const unsigned int port = uri.port.empty() ? 3306 : static_cast<unsigned int>(std::stoul(uri.port));
  auto driver_text = [&] { return hide_secrets(mysql_error(mysql), {uri.password}); };
  // No CLIENT_MULTI_STATEMENTS: the server takes one statement only.
  if (mysql_real_connect(mysql, uri.host.empty() ? "localhost" : uri.host.c_str(), uri.user.c_str(),
                         uri.password.c_str(), uri.database.empty() ? nullptr : uri.database.c_str(), port, nullptr,
                         0) == nullptr) {
    throw ToolkitError(driver_text());
  }
  const std::string seconds = std::to_string(timeout);
  if (mysql_query(mysql, ("SET SESSION max_statement_time = " + seconds).c_str()) != 0) {
    mysql_query(mysql, ("SET SESSION max_execution_time = " + std::to_string(timeout * 1000)).c_str());
  }

  sql::QueryResult result;
  result.byte_cap = byte_cap;
  sql::QueryDeadline deadline(timeout, [mysql] { mariadb_cancel(mysql); });
  auto fail = [&]() -> sql::QueryResult {
    const unsigned int code = mysql_errno(mysql);
    if (is_timeout_error(code) || deadline.expired() || code == CR_SERVER_LOST) {
      throw sql::QueryTimeout("execute_sql_query", timeout);
    }
    throw ToolkitError(driver_text());
  };
  if (mysql_real_query(mysql, query.data(), query.size()) != 0) return fail();
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> rows(mysql_use_result(mysql), &mysql_free_result);
  if (!rows) {
    if (mysql_field_count(mysql) != 0) return fail();
    return result;
  }
  const unsigned int fields = mysql_num_fields(rows.get());
  const MYSQL_FIELD* field_list = mysql_fetch_fields(rows.get());
  for (unsigned int i = 0; i < fields; ++i) result.columns.emplace_back(field_list[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(rows.get());
    std::vector<std::optional<std::string>> values;
    values.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) {
      if (row[i] == nullptr) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    if (!result.add_row(std::move(values))) {
      // Closing the connection stops the rest; reading it out would take long.
      rows.release();
      mariadb_cancel(mysql);
      return result;
    }
  }
  if (mysql_errno(mysql) != 0) return fail();
  return result;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

int past_deadline(void* deadline) {
  const auto* until = static_cast<const std::chrono::steady_clock::time_point*>(deadline);
  return std::chrono::steady_clock::now() >= *until ? 1 : 0;
}

//! `query` with each ? outside a quoted text or identifier replaced by the
//! next of `params` as a hexadecimal literal.
std::string with_hex_literals(const std::string& query, const std::vector<std::string>& params) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  size_t next = 0;
  char quote = 0;
  for (const char c : query) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c != '?') {
      out += c;
      continue;
    }
    if (next == params.size()) throw ToolkitError("More placeholders than values in a catalogue statement");
    out += "X'";
    for (const unsigned char byte : params[next++]) {
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
    out += '\'';
  }
  if (next != params.size()) throw ToolkitError("More values than placeholders in a catalogue statement");
  return out;
}

sql::QueryResult run_sqlite(const DbUri& uri, const std::string& query, int64_t timeout, size_t byte_cap,
                            const std::vector<std::string>& params = {}) {
  sqlite3* opened = nullptr;
  // An existing file only: a mistyped path must not create a new database.
  const int flags = uri.path.empty() ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY)
                                     : SQLITE_OPEN_READWRITE;
  const int opened_code = sqlite3_open_v2(uri.path.empty() ? ":memory:" : uri.path.c_str(), &opened, flags, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(opened);
  if (opened_code != SQLITE_OK) {
    throw ToolkitError(std::string("unable to open database file: ") + sqlite3_errstr(opened_code));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  sqlite3_progress_handler(db.get(), 1000, past_deadline, const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::min<int64_t>(timeout * 1000, 600000)));

  sqlite3_stmt* prepared = nullptr;
  const char* tail = nullptr;
  const int prepare_code = sqlite3_prepare_v2(db.get(), query.c_str(), static_cast<int>(query.size()), &prepared, &tail);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(prepared);
  auto fail = [&](int code) -> sql::QueryResult {
    if (code == SQLITE_INTERRUPT) throw sql::QueryTimeout("execute_sql_query", timeout);
    throw ToolkitError(sqlite3_errmsg(db.get()));
  };
  if (prepare_code != SQLITE_OK) return fail(prepare_code);
  if (tail != nullptr && !is_blank(std::string_view(tail))) {
    throw ToolkitError("You can only execute one statement at a time.");
  }
  if (statement && static_cast<size_t>(sqlite3_bind_parameter_count(statement.get())) != params.size()) {
    throw ToolkitError("The catalogue statement's placeholders do not match its values");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      return fail(SQLITE_ERROR);
    }
  }
  sql::QueryResult result;
  result.byte_cap = byte_cap;
  if (!statement) return result;
  const int columns = sqlite3_column_count(statement.get());
  for (int i = 0; i < columns; ++i) result.columns.emplace_back(sqlite3_column_name(statement.get(), i));
  for (;;) {
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) return fail(code);
    std::vector<std::optional<std::string>> values;
    values.reserve(columns);
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(statement.get(), i) == SQLITE_NULL) {
        values.emplace_back(std::nullopt);
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), i));
        values.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), i))));
      }
    }
    if (!result.add_row(std::move(values))) break;
  }
  return result;
}

}  // namespace

DbUri DbUri::parse(std::string_view uri) {
  uri = trim(uri);
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    throw ToolkitError("Invalid connection string: expected dialect://user:password@host:port/database");
  }
  DbUri parsed;
  std::string scheme = ascii_lower(uri.substr(0, scheme_end));
  parsed.dialect = scheme.substr(0, scheme.find('+'));
  if (parsed.dialect == "postgresql" || parsed.dialect == "postgres") {
    parsed.client = Client::postgresql;
  } else if (parsed.dialect == "mysql" || parsed.dialect == "mariadb") {
    parsed.client = Client::mariadb;
  } else if (parsed.dialect == "sqlite") {
    parsed.client = Client::sqlite;
  } else {
    throw ToolkitError("Unsupported database dialect: " + parsed.dialect + ". Supported dialects: " +
                       std::string(kSupported));
  }
  std::string_view rest = uri.substr(scheme_end + 3);
  std::string_view query;
  if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::string name = http::percent_decode(pair.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : http::percent_decode(pair.substr(equals + 1));
    if (!option_allowed(parsed.client, name)) {
      throw ToolkitError("Unsupported connection option for " + parsed.dialect + ": " + name);
    }
    parsed.options.emplace_back(std::move(name), std::move(value));
  }
  if (parsed.client == Client::sqlite) {
    // "sqlite://" is in memory, "sqlite:///relative.db", "sqlite:////absolute.db".
    if (!rest.empty()) {
      if (rest.front() != '/') throw ToolkitError("Invalid sqlite connection string: expected sqlite:///path");
      parsed.path = http::percent_decode(rest.substr(1));
    }
    return parsed;
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) parsed.database = http::percent_decode(rest.substr(slash + 1));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = user_info.find(':');
    parsed.user = http::percent_decode(user_info.substr(0, colon));
    if (colon != std::string_view::npos) parsed.password = http::percent_decode(user_info.substr(colon + 1));
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) throw ToolkitError("Invalid connection string: unclosed [ in the host");
    parsed.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() == ':') parsed.port = std::string(authority.substr(1));
  } else {
    const size_t colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) parsed.port = std::string(authority.substr(colon + 1));
  }
  for (const char c : parsed.port) {
    if (c < '0' || c > '9') throw ToolkitError("Invalid connection string: the port is not a number");
  }
  if (parsed.port.size() > 5) throw ToolkitError("Invalid connection string: the port is not a number");
  return parsed;
}

std::string DbUri::describe() const {
  if (client == Client::sqlite) return "sqlite:///" + path;
  std::string text = dialect + "://" + host;
  if (!port.empty()) text += ":" + port;
  return text + "/" + database;
}

DBConnectionStringProcessor::DBConnectionStringProcessor(std::string_view connection_string)
    : uri_(DbUri::parse(connection_string)) {}

bool DBConnectionStringProcessor::test_connection() {
  get_query_result("SELECT 1", sql::kDefaultTimeoutSeconds);
  return true;
}

sql::QueryResult DBConnectionStringProcessor::get_query_result(const std::string& query, int64_t timeout_seconds,
                                                               size_t byte_cap) {
  const int64_t timeout = timeout_seconds > 0 ? timeout_seconds : sql::kDefaultTimeoutSeconds;
  switch (uri_.client) {
    case DbUri::Client::postgresql: {
      PostgresDBProcessor postgres(uri_.host, uri_.user, uri_.password,
                                   uri_.database.empty() ? uri_.user : uri_.database,
                                   uri_.port.empty() ? "5432" : uri_.port);
      postgres.set_connection_options(uri_.options);
      PostgresDBProcessor::QueryOptions options;
      options.timeout_seconds = timeout;
      options.byte_cap = byte_cap;
      return postgres.get_query_result(query, options);
    }
    case DbUri::Client::mariadb:
      return run_mariadb(uri_, query, timeout, byte_cap);
    case DbUri::Client::sqlite:
      return run_sqlite(uri_, query, timeout, byte_cap);
  }
  throw ToolkitError("Unsupported database dialect: " + uri_.dialect);
}

sql::QueryResult DBConnectionStringProcessor::get_bound_query_result(const std::string& query,
                                                                     const std::vector<std::string>& params,
                                                                     int64_t timeout_seconds, size_t byte_cap) {
  const int64_t timeout = timeout_seconds > 0 ? timeout_seconds : sql::kDefaultTimeoutSeconds;
  switch (uri_.client) {
    case DbUri::Client::postgresql: {
      PostgresDBProcessor postgres(uri_.host, uri_.user, uri_.password,
                                   uri_.database.empty() ? uri_.user : uri_.database,
                                   uri_.port.empty() ? "5432" : uri_.port);
      postgres.set_connection_options(uri_.options);
      PostgresDBProcessor::QueryOptions options;
      options.timeout_seconds = timeout;
      options.byte_cap = byte_cap;
      return postgres.get_query_result(query, params, options);
    }
    case DbUri::Client::mariadb:
      return run_mariadb(uri_, with_hex_literals(query, params), timeout, byte_cap);
    case DbUri::Client::sqlite:
      return run_sqlite(uri_, query, timeout, byte_cap, params);
  }
  throw ToolkitError("Unsupported database dialect: " + uri_.dialect);
}

}  // namespace morvane::toolkit
