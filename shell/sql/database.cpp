#include "shell/sql/database.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <climits>
#include <limits>

#include "common/storage/sqlite.h"

namespace shell::sql {

namespace {

// Virtual-machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;

// Compares without regard to ASCII case, and checks the length first so that a prefix never
// matches; a null name never matches. For example, "MAIN" matches "main", but "mainx" does not.
bool same_name(const char* a, std::string_view b) {
  return a != nullptr && std::string_view(a).size() == b.size() && sqlite3_strnicmp(a, b.data(), int(b.size())) == 0;
}

// True when `name` matches any entry, ignoring case; a null name gives false.
template <size_t N>
bool one_of(const char* name, const std::array<std::string_view, N>& names) {
  for (auto candidate : names) {
    if (same_name(name, candidate)) return true;
  }
  return false;
}

// Pragmas that only report, whatever their argument (a table or index name).
constexpr std::array<std::string_view, 16> kQueryPragmas = {
    "table_info",       "table_xinfo",       "table_list",      "index_list",     "index_info",    "index_xinfo",
    "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",    "database_list", "collation_list",
    "function_list",    "module_list",       "pragma_list",     "compile_options"};
// Pragmas that act on the file even without a value.
constexpr std::array<std::string_view, 4> kActionPragmas = {"optimize", "wal_checkpoint", "incremental_vacuum",
                                                            "shrink_memory"};

// Writes reported on these tables are let through by authorize's insert, update and delete case.
constexpr std::array<std::string_view, 4> kSchemaTables = {"sqlite_master", "sqlite_schema", "sqlite_temp_master",
                                                           "sqlite_temp_schema"};

// Keeps the rule's text for run_statements' failure(), which reports it instead of SQLite's
// generic error. SQLITE_DENY makes the statement fail to prepare.
int refuse(Database::Policy& policy, std::string text) {
  policy.refusal = std::move(text);
  return SQLITE_DENY;
}

// Some authorizer arguments can be null; this keeps fmt from being given a null pointer.
std::string_view or_empty(const char* text) { return text == nullptr ? std::string_view() : std::string_view(text); }

// The interface's rules; see database.h.
int authorize(void* user_data, int action, const char* arg1, const char* arg2, const char* arg3, const char*) {
  // user_data is the Policy that open registered.
  auto& policy = *static_cast<Database::Policy*>(user_data);
  // Set only while a PrivilegedScope is alive.
  if (policy.privileged) return SQLITE_OK;
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return refuse(policy, "Not allowed: attaching or detaching databases");
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_ANALYZE:
    case SQLITE_REINDEX:
      return refuse(policy, "Not allowed: changing the database schema (only the application's migrations may)");
    case SQLITE_PRAGMA:
      if (one_of(arg1, kQueryPragmas)) return SQLITE_OK;
      if (arg2 == nullptr && !one_of(arg1, kActionPragmas)) return SQLITE_OK;
      return refuse(policy, fmt::format("Not allowed: PRAGMA {} may only be read", or_empty(arg1)));
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // arg1 is the table, arg3 the database ("main" for the file itself).
      if (same_name(arg1, kWritableTable) && same_name(arg3, "main")) return SQLITE_OK;
      // A schema change reports its own writes to the schema table before the
      // change itself, which is refused above; outside a schema change SQLite
      // never lets a statement write that table (writable_schema stays off).
      if (one_of(arg1, kSchemaTables)) return SQLITE_OK;
      return refuse(policy, fmt::format("Not allowed: writing to table {} (only {} may be written)", or_empty(arg1),
                                        kWritableTable));
    default:
      // Reads, selects, functions, recursive queries, transactions, savepoints.
      return SQLITE_OK;
  }
}

// Called every kProgressSteps virtual-machine steps: a statement that has run
// past its call's deadline is interrupted.
int past_deadline(void* user_data) {
  // A nonzero result makes SQLite interrupt the statement, which then fails with SQLITE_INTERRUPT.
  // Between calls the deadline is time_point::max(), so this never fires there.
  auto& policy = *static_cast<Database::Policy*>(user_data);
  return std::chrono::steady_clock::now() > policy.deadline ? 1 : 0;
}

// Whole seconds are shown in seconds, others in milliseconds: 5000 gives "5 s", 1500 gives "1500
// ms".
std::string time_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// "$12" or "?12" -> 12; anything else (named or anonymous) -> 0.
size_t parameter_number(const char* name) {
  // Names such as ":id" or "@id", and a bare "?" (whose digits are empty), all give 0.
  if (name == nullptr || (name[0] != '$' && name[0] != '?')) return 0;
  std::string_view digits(name + 1);
  if (digits.empty()) return 0;
  size_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A partial parse is refused, so "$1x" gives 0. "$0" also parses to 0 and is treated as not
  // numbered.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

// `number` is the parameter's $n, used only in the error texts.
morvane::Result<void> bind_value(sqlite3_stmt* statement, int index, const Json& value, size_t number) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(statement, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(statement, index, value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      auto unsigned_value = value.get<uint64_t>();
      // An unsigned value is refused rather than wrapped to a negative integer; for example, 2^63
      // fails here.
      if (unsigned_value > uint64_t(std::numeric_limits<int64_t>::max())) {
        return morvane::Failure{fmt::format("Value ${} is out of the range of a 64-bit integer", number)};
      }
      rc = sqlite3_bind_int64(statement, index, int64_t(unsigned_value));
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(statement, index, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite copy the bytes. This matters for the default case below,
      // whose text is destroyed when it ends.
      rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default: {
      // Objects and arrays are stored as their JSON text.
      std::string text = morvane::to_json_text(value);
      rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return morvane::Failure{fmt::format("Cannot bind value ${}: {}", number, sqlite3_errstr(rc))};
  return {};
}

// Binds each parameter of `statement` to the value its number names.
morvane::Result<void> bind_numbered(sqlite3_stmt* statement, const Json& values) {
  // SQLite gives a repeated name such as "$1" a single index, so each distinct parameter is bound
  // once.
  int count = sqlite3_bind_parameter_count(statement);
  for (int index = 1; index <= count; ++index) {
    const char* name = sqlite3_bind_parameter_name(statement, index);
    size_t number = parameter_number(name);
    if (number == 0) {
      return morvane::Failure{fmt::format("Parameter {} is not numbered: use $1, $2, ...",
                                          name == nullptr ? std::string("?") : std::string(name))};
    }
    // The values must reach the highest number used, and extra values are ignored. For "$1, $3"
    // with two values the error is "The query uses $3 but 2 values were given".
    if (number > values.size()) {
      return morvane::Failure{fmt::format("The query uses ${} but {} value{} given", number, values.size(),
                                          values.size() == 1 ? " was" : "s were")};
    }
    auto bound = bind_value(statement, index, values[number - 1], number);
    if (!bound) return bound;
  }
  return {};
}

}  // namespace

// SQL NULL and any other type become JSON null; a blob becomes an array of byte values, so x'0AFF'
// gives [10, 255].
Json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return Json(int64_t(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // The length comes from sqlite3_column_bytes, read after the text, so text holding NUL
      // characters is kept whole.
      return Json(std::string(text, size_t(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
      Json array = Json::array();
      int size = sqlite3_column_bytes(statement, column);
      for (int offset = 0; offset < size; ++offset) array.push_back(bytes[offset]);
      return array;
    }
    default:
      return Json();
  }
}

morvane::Result<Database> Database::open(const std::filesystem::path& file, std::chrono::milliseconds time_limit) {
  if (auto prepared = morvane::storage::prepare_private_database(file); !prepared) {
    return morvane::Failure{prepared.error()};
  }
  sqlite3* raw = nullptr;
  // With NOMUTEX SQLite takes no lock of its own on this connection. EXRESCODE gives extended
  // result codes, which is why failure() masks with 0xff.
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // The handle is taken even on failure, because SQLite may return a connection that carries the
  // error message and still has to be closed.
  ConnectionHandle connection(raw);
  if (rc != SQLITE_OK) {
    return morvane::Failure{connection ? sqlite3_errmsg(connection.get()) : sqlite3_errstr(rc)};
  }
  sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs);
  // Defensive mode keeps writable_schema from being turned on, which authorize relies on when it
  // lets writes to the schema tables through.
  sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  char* message = nullptr;
  if (sqlite3_exec(connection.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(connection.get());
    sqlite3_free(message);
    return morvane::Failure{text};
  }

  Database database;
  database.policy_ = std::make_unique<Policy>();
  database.policy_->time_limit = time_limit;
  database.connection_ = std::move(connection);
  // Both callbacks share the one Policy, which holds the privilege flag, the refusal text and the
  // deadline.
  sqlite3_set_authorizer(database.connection_.get(), authorize, database.policy_.get());
  sqlite3_progress_handler(database.connection_.get(), kProgressSteps, past_deadline, database.policy_.get());
  return database;
}

morvane::Result<void> Database::run(std::string_view query, const Json& values, const RowSink& row) {
  if (!values.is_array()) return morvane::Failure{"The values must be an array"};
  // run_statements passes SQLite the length plus 1 for the closing NUL as an int, so the length
  // must stay below INT_MAX.
  if (query.size() >= size_t(INT_MAX)) return morvane::Failure{"The query is too long"};
  sqlite3* db = connection_.get();
  // If autocommit is off here, a transaction was left open by an earlier call, and a failure of
  // this call leaves it open.
  const bool had_transaction = sqlite3_get_autocommit(db) == 0;
  // One deadline covers all the statements of the call together, not each one separately.
  policy_->deadline = std::chrono::steady_clock::now() + policy_->time_limit;
  struct EndOfCall {
    Policy& policy;
    // Runs on every return path, so no deadline is left behind to interrupt work outside a call.
    ~EndOfCall() { policy.deadline = std::chrono::steady_clock::time_point::max(); }
  } end_of_call{*policy_};
  auto ran = run_statements(query, values, row);
  if (!ran && !had_transaction && sqlite3_get_autocommit(db) == 0) {
    // The call began a transaction and failed inside it: end it here, so
    // that its writes are undone, the write lock is released and the next
    // call starts clean. The time limit must not stop the rollback itself.
    policy_->deadline = std::chrono::steady_clock::time_point::max();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return ran;
}

morvane::Result<void> Database::run_statements(std::string_view query, const Json& values, const RowSink& row) {
  sqlite3* db = connection_.get();
  // SQLite copies the rest of a text that it is not given with its closing
  // NUL before it prepares a statement, once per statement: a call of a
  // thousand statements would copy the text a thousand times.
  const std::string text(query);
  const char* cursor = text.c_str();
  const char* end = cursor + text.size();
  // The refusal is checked first: a denied statement would otherwise report only SQLite's own
  // error message.
  auto failure = [&]() -> morvane::Result<void> {
    if (!policy_->refusal.empty()) return morvane::Failure{policy_->refusal};
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_INTERRUPT) {
      return morvane::Failure{"The statement was stopped: it ran longer than the time limit of " +
                              time_limit_text(policy_->time_limit)};
    }
    return morvane::Failure{sqlite3_errmsg(db)};
  };
  while (cursor < end) {
    // Cleared for each statement, so that a refusal recorded while preparing an earlier statement
    // is not reported for a later failure.
    policy_->refusal.clear();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The length includes the NUL, which lets SQLite use the text in place without copying it.
    int rc = sqlite3_prepare_v3(db, cursor, int(end - cursor) + 1, 0, &raw, &tail);
    StatementHandle statement(raw);
    if (rc != SQLITE_OK) return failure();
    // SQLite reads a text up to a NUL character; one inside the text would
    // leave the cursor where it is.
    if (tail == cursor && cursor < end) return morvane::Failure{"The query holds a NUL character"};
    cursor = tail;
    if (!statement) continue;  // only whitespace or a comment was left
    // The parameters of every statement are numbered against the same values array.
    auto bound = bind_numbered(statement.get(), values);
    if (!bound) return bound;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      // Each row is handed to the sink while the statement is still stepping; execute passes no
      // sink, and its rows are dropped.
      if (row) row(statement.get());
    }
    if (rc != SQLITE_DONE) return failure();
  }
  return {};
}

// Answers [rows changed, last insert rowid]. The count covers every statement of the call, so
// inserting 2 rows and updating 3 gives 5. The rowid is the connection's latest, which may come
// from an earlier call when this one inserted nothing.
morvane::Result<Json> Database::execute(std::string_view query, const Json& values) {
  sqlite3_int64 before = sqlite3_total_changes64(connection_.get());
  auto ran = run(query, values);
  if (!ran) return morvane::Failure{ran.error()};
  sqlite3_int64 affected = sqlite3_total_changes64(connection_.get()) - before;
  return Json::array({int64_t(affected), int64_t(sqlite3_last_insert_rowid(connection_.get()))});
}

// Rows of every statement in the call go into one array, each row an object keyed by column name.
// A repeated name keeps only the later column, so "SELECT 1 AS a, 2 AS a" gives {"a": 2}.
morvane::Result<Json> Database::select(std::string_view query, const Json& values) {
  Json rows = Json::array();
  auto ran = run(query, values, [&rows](sqlite3_stmt* statement) {
    Json row = Json::object();
    int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
      const char* name = sqlite3_column_name(statement, column);  // null only when out of memory
      row[name == nullptr ? "" : name] = column_value(statement, column);
    }
    rows.push_back(std::move(row));
  });
  if (!ran) return morvane::Failure{ran.error()};
  return rows;
}

// While this scope lives, authorize allows every action.
Database::PrivilegedScope::PrivilegedScope(Database& database) : database_(database) {
  database_.policy_->privileged = true;
}

// Resets the flag to false, not to the value it had before the scope began.
Database::PrivilegedScope::~PrivilegedScope() { database_.policy_->privileged = false; }

}  // namespace shell::sql
