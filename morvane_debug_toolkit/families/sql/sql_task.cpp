/*
 * Shared plumbing for SQL tasks. It builds the task's form and type entry, reads and cleans the
 * sql_query sub-message, and bounds a running query with a watchdog thread. A store's reader
 * pushes rows into a RowSink. QueryResultSink copies them into a QueryResult, which table_of later
 * shapes through table_rows. TableRowsSink writes each row's JSON text at once, and table_json
 * splices that text into the JSON of a row-less table. Both sinks charge rows by the same cost
 * rule and stop at the first row that would pass their cap.
 */
#include "families/sql/sql_task.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "core/utils/proto_utils.h"

namespace morvane::toolkit::sql {

std::vector<protos::FormField> query_form_fields(DatabaseField database_field) {
  std::vector<protos::FormField> fields;
  // The database field comes first when present; with DatabaseField::none the form holds only the
  // query and the timeout.
  if (database_field != DatabaseField::none) {
    protos::FormField database = form_field("database", "Database", protos::STRING);
    if (database_field == DatabaseField::typing_dropdown) database.set_form_field_type(protos::TYPING_DROPDOWN_FT);
    fields.push_back(std::move(database));
  }
  protos::FormField query = form_field("query", "Query", protos::STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  fields.push_back(std::move(query));
  fields.push_back(with_default(form_field("timeout", "Timeout (in seconds)", protos::LONG, true),
                                         kDefaultTimeoutSeconds));
  return fields;
}

TaskTypeEntry query_task_entry(Executor executor, protos::SourceModelType model_type, std::string display_name,
                               DatabaseField database_field) {
  return TaskTypeEntry{std::move(executor),         {model_type}, protos::playbooks::PlaybookTaskResultType::TABLE,
                       std::move(display_name),     "Database",   query_form_fields(database_field)};
}

std::string clean_query(std::string_view query) {
  std::string_view trimmed = trim(query);
  // Only one final semicolon goes: "q;; " trims to "q;;", loses its last ";" and stays "q;".
  if (!trimmed.empty() && trimmed.back() == ';') trimmed = trim(trimmed.substr(0, trimmed.size() - 1));
  return std::string(trimmed);
}

SqlQueryTask read_sql_query_task(const SqlDataFetch& task) {
  const auto& sub = task.sql_query();
  SqlQueryTask read;
  read.query = clean_query(sub.query().value());
  read.database = sub.database().value();
  // Only a set, positive timeout replaces the default, so 0 or -5 keeps 120.
  if (sub.has_timeout() && sub.timeout().value() > 0) read.timeout_seconds = sub.timeout().value();
  // An absent limit or offset stays nullopt and reaches the table as unset.
  if (sub.has_limit()) read.limit = sub.limit().value();
  if (sub.has_offset()) read.offset = sub.offset().value();
  read.order_by_column = sub.order_by_column().value();
  return read;
}

std::string timeout_text(std::string_view function_name, int64_t seconds) {
  return "Function '" + std::string(function_name) + "' exceeded the timeout of " + std::to_string(seconds) +
         " seconds";
}

QueryTimeout::QueryTimeout(std::string_view function_name, int64_t seconds)
    : ToolkitError(timeout_text(function_name, seconds)) {}

QueryTimeout::QueryTimeout(const std::string& store_text) : ToolkitError(store_text) {}

QueryDeadline::QueryDeadline(int64_t seconds, std::function<void()> cancel) {
  // The lambda captures this, so the object must outlive the thread; the destructor's join
  // guarantees it.
  watcher_ = std::thread([this, seconds, cancel = std::move(cancel)] {
    std::unique_lock lock(mutex_);
    // A true predicate means the destructor set done_ before the time ran out: the query ended in
    // time and cancel is never called.
    if (wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
    expired_ = true;
    // expired_ is set before cancel runs, so a query failing because of the cancel already sees
    // expired() true; unlocking first keeps a slow cancel from blocking the destructor's lock.
    lock.unlock();
    cancel();
  });
}

QueryDeadline::~QueryDeadline() {
  {
    std::lock_guard lock(mutex_);
    // done_ is set under the mutex so the watcher cannot check the predicate and then miss the
    // notify.
    done_ = true;
  }
  wake_.notify_all();
  // Joining means the destructor also waits out a cancel call already in progress.
  watcher_.join();
}

bool QueryDeadline::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

bool QueryResult::add_row(std::vector<std::optional<std::string>> row) {
  // Once truncated, later rows are refused uncounted, so the rows kept are always a prefix of the
  // answer.
  if (truncated) return false;
  size_t cost = kRowOverhead;
  for (size_t i = 0; i < row.size(); ++i) {
    // A row ("ab", NULL) under columns "id" and "name" costs 32 + (32+2+2) + (32+0+4) = 104.
    cost += kCellOverhead + (row[i] ? row[i]->size() : 0) + (i < columns.size() ? columns[i].size() : 0);
  }
  if (!row_fits(bytes, cost, byte_cap)) {
    truncated = true;
    return false;
  }
  bytes += cost;
  rows.push_back(std::move(row));
  return true;
}

size_t row_cost(std::span<const std::optional<std::string_view>> row, std::span<const std::string> names) {
  size_t cost = kRowOverhead;
  for (size_t i = 0; i < row.size(); ++i) {
    cost += kCellOverhead + (row[i] ? row[i]->size() : 0) + (i < names.size() ? names[i].size() : 0);
  }
  return cost;
}

std::string result_too_large_text(size_t byte_cap, size_t rows_read) {
  return "Result too large: the answer passed its bound of " + std::to_string(byte_cap / (1024 * 1024)) +
         " MB after " + std::to_string(rows_read) +
         " rows, so it was not kept. Ask for fewer rows or narrower columns (LIMIT, WHERE, aggregates).";
}

bool QueryResultSink::row(std::span<const std::optional<std::string_view>> values) {
  std::vector<std::optional<std::string>> copied;
  copied.reserve(values.size());
  for (const auto& value : values) {
    if (value) {
      // Each value is copied because the views last only for this call.
      copied.emplace_back(std::in_place, *value);
    } else {
      copied.emplace_back(std::nullopt);
    }
  }
  return result_.add_row(std::move(copied));
}

namespace {

// Appends `text` as a JSON string of the text set_text stores for it
// (well-formed UTF-8).
void append_stored_text(std::string& out, std::string_view text) {
  if (!append_ascii_json_string(out, text)) append_ascii_json_string(out, to_valid_utf8(text));
}

}  // namespace

void TableRowsSink::columns(std::vector<std::string> names) {
  // The names are kept so row_cost can charge each cell its column name's bytes.
  names_ = names;
  cell_starts_.clear();
  cell_starts_.reserve(names.size());
  for (const auto& name : names) {
    std::string start = "{\"name\": ";
    // Each column's prefix is escaped once here, so each row only appends it.
    append_stored_text(start, name);
    start += ", \"value\": ";
    cell_starts_.push_back(std::move(start));
  }
}

bool TableRowsSink::row(std::span<const std::optional<std::string_view>> values) {
  if (truncated_) return false;
  const size_t cost = row_cost(values, names_);
  if (!row_fits(bytes_, cost, byte_cap_)) {
    truncated_ = true;
    return false;
  }
  // As table_rows names and fills a column, in the keys' order of the parsed
  // protobuf JSON ("name" before "value"); the text as the worker writes it.
  std::string& text = rows_.add();
  if (values.empty()) {
    text += "{}";
  } else {
    text += "{\"columns\": [";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ", ";
      // A row wider than the column list names its extra cells by their index, such as "2", as
      // table_rows does.
      if (i < cell_starts_.size()) {
        text += cell_starts_[i];
      } else {
        text += "{\"name\": ";
        append_stored_text(text, std::to_string(i));
        text += ", \"value\": ";
      }
      // SQL NULL is written as the text "NULL", matching table_rows.
      append_stored_text(text, values[i] ? *values[i] : std::string_view("NULL"));
      text += '}';
    }
    text += "]}";
  }
  // Escapes can make the text longer than the row's cost: the text itself
  // is bounded too.
  const size_t written = rows_.last_bytes();
  // The row is charged the larger of its cost and its written text; if that passes the cap, its
  // text is removed again, so rows_ stays a prefix.
  if (!row_fits(bytes_, std::max(cost, written), byte_cap_)) {
    rows_.drop_last();
    truncated_ = true;
    return false;
  }
  bytes_ += std::max(cost, written);
  return true;
}

OrderedJson TableRowsSink::take_rows() { return json_text_value<OrderedJson>(rows_.take()); }

std::vector<Row> table_rows(const QueryResult& result) {
  std::vector<Row> rows;
  rows.reserve(result.rows.size());
  for (const auto& values : result.rows) {
    Row row;
    row.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      // A value beyond the named columns takes its index as its name.
      const std::string name = i < result.columns.size() ? result.columns[i] : std::to_string(i);
      row.push_back(Column{name, values[i].value_or("NULL"), std::nullopt});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The TABLE result of `row_count` rows, holding `rows` (all of them, or none
// when the caller adds them later).
PlaybookTaskResult table_with(Source source, std::string raw_query, const SqlQueryTask& task, std::vector<Row> rows,
                              size_t row_count, bool truncated, size_t byte_cap) {
  TableSpec table;
  table.raw_query = std::move(raw_query);
  table.limit = task.limit;
  table.offset = task.offset;
  table.rows = std::move(rows);
  table.total_count = row_count;
  PlaybookTaskResult shaped = table_result(source, table);
  if (truncated) {
    // The cap is shown in whole megabytes, so 64 MiB reads "64 MB", beside the count of rows kept.
    set_metadata(shaped, Json{{"truncated", true},
                              {"message", "Result too large: the result was cut at " +
                                              std::to_string(byte_cap / (1024 * 1024)) + " MB: only the first " +
                                              std::to_string(row_count) + " rows are shown."}});
  }
  return shaped;
}

}  // namespace

PlaybookTaskResult table_of(Source source, std::string raw_query, const SqlQueryTask& task,
                            const QueryResult& result) {
  return table_with(source, std::move(raw_query), task, table_rows(result), result.rows.size(), result.truncated,
                    result.byte_cap);
}

OrderedJson table_json(Source source, std::string raw_query, const SqlQueryTask& task, TableRowsSink& rows) {
  // The table is built with no rows, so proto_to_dict yields every other member and the rows are
  // spliced in afterwards.
  const PlaybookTaskResult head =
      table_with(source, std::move(raw_query), task, {}, rows.row_count(), rows.truncated(), rows.byte_cap());
  OrderedJson shaped(proto_to_dict(&head));
  if (rows.row_count() == 0) return shaped;  // an empty repeated field is left out
  OrderedJson taken = rows.take_rows();
  // The protobuf JSON's keys come sorted from the parse; "rows" takes its
  // place among the table's other members.
  auto& members = shaped["table"].get_ref<OrderedJson::object_t&>();
  OrderedJson table(OrderedJson::value_t::object);
  auto& placed = table.get_ref<OrderedJson::object_t&>();
  placed.reserve(members.size() + 1);
  bool rows_placed = false;
  for (auto& [key, value] : members) {
    // Relies on the keys arriving sorted: "rows" goes in before the first key that sorts after it,
    // so raw_query, total_count becomes raw_query, rows, total_count.
    if (!rows_placed && key > "rows") {
      placed.emplace("rows", std::move(taken));
      rows_placed = true;
    }
    placed.emplace(key, std::move(value));
  }
  // When no key sorts after "rows", it goes last.
  if (!rows_placed) placed.emplace("rows", std::move(taken));
  shaped["table"] = std::move(table);
  return shaped;
}

}  // namespace morvane::toolkit::sql
