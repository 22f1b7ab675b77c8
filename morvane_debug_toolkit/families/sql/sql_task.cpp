#include "families/sql/sql_task.h"

#include <chrono>
#include <utility>

#include "common/text.h"

namespace morvane::toolkit::sql {

std::vector<protos::FormField> query_form_fields(DatabaseField database_field) {
  std::vector<protos::FormField> fields;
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
  if (!trimmed.empty() && trimmed.back() == ';') trimmed = trim(trimmed.substr(0, trimmed.size() - 1));
  return std::string(trimmed);
}

SqlQueryTask read_sql_query_task(const SqlDataFetch& task) {
  const auto& sub = task.sql_query();
  SqlQueryTask read;
  read.query = clean_query(sub.query().value());
  read.database = sub.database().value();
  if (sub.has_timeout() && sub.timeout().value() > 0) read.timeout_seconds = sub.timeout().value();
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
  watcher_ = std::thread([this, seconds, cancel = std::move(cancel)] {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
    expired_ = true;
    lock.unlock();
    cancel();
  });
}

QueryDeadline::~QueryDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

bool QueryDeadline::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

bool QueryResult::add_row(std::vector<std::optional<std::string>> row) {
  if (truncated) return false;
  size_t row_bytes = 0;
  for (const auto& value : row) row_bytes += value ? value->size() : 0;
  if (bytes + row_bytes > byte_cap) {
    truncated = true;
    return false;
  }
  bytes += row_bytes;
  rows.push_back(std::move(row));
  return true;
}

std::vector<Row> table_rows(const QueryResult& result) {
  std::vector<Row> rows;
  rows.reserve(result.rows.size());
  for (const auto& values : result.rows) {
    Row row;
    row.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string name = i < result.columns.size() ? result.columns[i] : std::to_string(i);
      row.push_back(Column{name, values[i].value_or("NULL"), std::nullopt});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

PlaybookTaskResult table_of(Source source, std::string raw_query, const SqlQueryTask& task,
                            const QueryResult& result) {
  TableSpec table;
  table.raw_query = std::move(raw_query);
  table.limit = task.limit;
  table.offset = task.offset;
  table.rows = table_rows(result);
  table.total_count = table.rows.size();
  PlaybookTaskResult shaped = table_result(source, table);
  if (result.truncated) {
    set_metadata(shaped, Json{{"truncated", true},
                              {"message", "The result was cut at " + std::to_string(result.byte_cap / (1024 * 1024)) +
                                              " MB: only the first " + std::to_string(result.rows.size()) +
                                              " rows are shown."}});
  }
  return shaped;
}

}  // namespace morvane::toolkit::sql
