// The steps that the SQL executors (PostgreSQL, ClickHouse, connection
// strings) share: the task read and cleaned, a query bounded by a deadline,
// rows gathered under a size cap, and the rows shaped into a TABLE result.
//
// A store's processor runs the query itself, with the store's own server-side
// time-out, and arms a QueryDeadline whose cancel hook stops the query from
// another thread (PQcancel, a closed socket): no query is left running on the
// server and no thread is abandoned. A query cut by either throws QueryTimeout.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "core/errors.h"
#include "core/framework/task_results.h"
#include "core/protos/playbooks/source_task_definitions/sql_data_fetch_task.pb.h"

namespace morvane::toolkit::sql {

using SqlDataFetch = core::protos::playbooks::SqlDataFetch;

//! The time-out of a task that sets none (or 0), in seconds.
inline constexpr int64_t kDefaultTimeoutSeconds = 120;
//! The bound of one result: what its rows cost (row_cost) may reach this,
//! no more; the row that would pass it ends the reading.
//! (A table's bound in the framework, TableBounds, counted by the same
//! rule; a store's row counts a NULL cell's value and a nameless column's
//! name as no bytes.)
inline constexpr size_t kMaxResultBytes = TableBounds{}.most_row_bytes;
//! What each cell costs beside its value's and its column name's bytes, and
//! what each row costs beside its cells: a NULL or empty cell and a row of
//! no columns still take memory, so none is free.
inline constexpr size_t kCellOverhead = TableBounds::kCellCost;
inline constexpr size_t kRowOverhead = TableBounds::kRowCost;
static_assert(kMaxResultBytes == 64u * 1024u * 1024u && kCellOverhead == 32 && kRowOverhead == 32);

//! The `sql_query` sub-message as the executors use it.
struct SqlQueryTask {
  std::string query;  //!< as clean_query gives it
  std::string database;
  int64_t timeout_seconds = kDefaultTimeoutSeconds;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::string order_by_column;  //!< read, not used
};

//! How a SQL task's form asks for its database: not at all, as a text, or
//! as a drop-down that also takes a typed name.
enum class DatabaseField { none, text, typing_dropdown };

//! A SQL task's form: `database` (as `database_field` says), the query
//! (multi-line) and "Timeout (in seconds)", 120 by default.
std::vector<protos::FormField> query_form_fields(DatabaseField database_field);

//! The SQL_QUERY entry of a SQL manager: `executor`, `model_type`, a TABLE,
//! `display_name`, category "Database" and query_form_fields.
TaskTypeEntry query_task_entry(Executor executor, protos::SourceModelType model_type, std::string display_name,
                               DatabaseField database_field);

//! The query trimmed, then one final ";" removed and the rest trimmed again
//! ("q ; " gives "q").
std::string clean_query(std::string_view query);

//! Reads `task.sql_query()`; a timeout of 0, negative or unset is the default.
SqlQueryTask read_sql_query_task(const SqlDataFetch& task);

//! "Function 'FUNCTION' exceeded the timeout of SECONDS seconds".
std::string timeout_text(std::string_view function_name, int64_t seconds);

//! A query that ran past its time-out: what() is timeout_text's, or the
//! store's own text where the store's server ended the query.
class QueryTimeout : public ToolkitError {
 public:
  QueryTimeout(std::string_view function_name, int64_t seconds);
  explicit QueryTimeout(const std::string& store_text);
};

//! A statement that may not run unasked: what() says why, for the user's
//! approval to decide. Nothing of it ran.
class NeedsApproval : public ToolkitError {
 public:
  using ToolkitError::ToolkitError;
};

//! A watchdog for one query: when it is still alive `seconds` after its
//! construction, it calls `cancel` once, from its own thread. The destructor
//! stops and joins that thread. `cancel` must be safe to call while the query
//! runs on the owner's thread.
class QueryDeadline {
 public:
  QueryDeadline(int64_t seconds, std::function<void()> cancel);
  ~QueryDeadline();
  QueryDeadline(const QueryDeadline&) = delete;
  QueryDeadline& operator=(const QueryDeadline&) = delete;

  //! Whether `cancel` was called.
  bool expired() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

//! Whether a row costing `row_cost` still fits under `byte_cap` after
//! `bytes`: the rule of every result that is cut at its bound.
inline bool row_fits(size_t bytes, size_t row_cost, size_t byte_cap) { return bytes + row_cost <= byte_cap; }

//! What a row costs against the bound: kRowOverhead, and per cell
//! kCellOverhead, its value's bytes (NULL none) and its column name's bytes
//! (`names` may be shorter than the row).
size_t row_cost(std::span<const std::optional<std::string_view>> row, std::span<const std::string> names);

//! The text of an answer that passed its bound: "Result too large: ..."
//! naming the bound and the rows read before it.
std::string result_too_large_text(size_t byte_cap, size_t rows_read);

//! Takes a query's answer as it is read: the column names once, before any
//! row, then each row's values (null for SQL NULL). The views last for the
//! call only. `row` answers false when no more rows are wanted; the reader
//! then stops the query and calls it no more.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void columns(std::vector<std::string> names) = 0;
  virtual bool row(std::span<const std::optional<std::string_view>> values) = 0;
};

//! A query's answer: column names, then rows of values (null for SQL NULL).
//! Rows are added while their cost (row_cost) stays within `byte_cap`; the
//! row that would pass it is dropped and `truncated` set.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool truncated = false;
  size_t bytes = 0;
  size_t byte_cap = kMaxResultBytes;

  //! False (and the row dropped) once the cap is reached.
  bool add_row(std::vector<std::optional<std::string>> row);
};

//! A RowSink that fills a QueryResult, cut as its add_row cuts.
class QueryResultSink : public RowSink {
 public:
  explicit QueryResultSink(QueryResult& result) : result_(result) {}
  void columns(std::vector<std::string> names) override { result_.columns = std::move(names); }
  bool row(std::span<const std::optional<std::string_view>> values) override;

 private:
  QueryResult& result_;
};

//! A RowSink that writes the `rows` of the TABLE result's JSON (its values
//! as proto_to_dict shows them, keys in that order) as JSON text while the
//! rows are read, without a QueryResult, a protobuf table or a tree of JSON
//! values between them. Rows are cut at `byte_cap` by the same rule as
//! QueryResult::add_row, and also at the JSON text itself should escapes
//! make it longer than that cost.
class TableRowsSink : public RowSink {
 public:
  explicit TableRowsSink(size_t byte_cap = kMaxResultBytes) : byte_cap_(byte_cap) {}
  void columns(std::vector<std::string> names) override;
  bool row(std::span<const std::optional<std::string_view>> values) override;

  size_t row_count() const { return rows_.count(); }
  bool truncated() const { return truncated_; }
  size_t byte_cap() const { return byte_cap_; }
  //! The rows as a JSON text value (common/json.h) of an array, each row
  //! {"columns": [{"name": ..., "value": ...}, ...]} ({} for a row of no
  //! columns); the sink is left empty.
  OrderedJson take_rows();

 private:
  std::vector<std::string> names_;
  // Per column, the text a cell starts with: {"name": NAME, "value": .
  std::vector<std::string> cell_starts_;
  // The text so far, in pieces of a megabyte.
  JsonArrayText rows_{size_t{1} << 20};
  size_t bytes_ = 0;
  size_t byte_cap_;
  bool truncated_ = false;
};

//! The result's rows as table rows: each value paired with its column name,
//! NULL shown as "NULL".
std::vector<Row> table_rows(const QueryResult& result);

//! The TABLE result of a query: `raw_query`, the task's limit and offset, the
//! rows, `total_count` the row count. A truncated result carries metadata
//! {"truncated": true, "message": ...} saying where it was cut.
PlaybookTaskResult table_of(Source source, std::string raw_query, const SqlQueryTask& task,
                            const QueryResult& result);

//! proto_to_dict of table_of for the rows that `rows` took, keys in the same
//! order, with `rows` the sink's JSON text value: the same value, as the
//! worker writes it, without the protobuf table, its JSON text, the parse of
//! that text or a tree of the rows.
OrderedJson table_json(Source source, std::string raw_query, const SqlQueryTask& task, TableRowsSink& rows);

}  // namespace morvane::toolkit::sql
