/*
 * Builds task results of each type from plain specs, and writes the bulk of large results as JSON
 * text instead of messages. Executors feed rows into TableRowsText or BoundedTableRows, and series
 * into TimeseriesText. Each writer fills string pieces, and take() joins them into one buffer
 * while freeing them, for TaskOutcome::bulk_texts. fold_bulk_texts later parses each buffer back
 * into its result through add_bulk_from_text.
 */
#include "core/framework/task_results.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <google/protobuf/stubs/strutil.h>

#include "common/memory.h"
#include "common/utf8.h"
#include "core/errors.h"
#include "core/framework/answer_items.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using protos::playbooks::TableResult;
using protos::playbooks::TimeseriesResult;

PlaybookTaskResult base_result(Source source, PlaybookTaskResultType type) {
  PlaybookTaskResult result;
  result.set_source(source);
  result.set_type(type);
  return result;
}

// Count, limit, offset, searchable and a column's type are set only when the spec has them, so
// unset ones stay absent rather than zero.
void fill_table(TableResult& target, const TableSpec& table) {
  set_text(target.mutable_raw_query(), table.raw_query);
  if (table.total_count) target.mutable_total_count()->set_value(*table.total_count);
  if (table.limit) target.mutable_limit()->set_value(*table.limit);
  if (table.offset) target.mutable_offset()->set_value(*table.offset);
  for (const auto& row : table.rows) {
    auto* target_row = target.add_rows();
    for (const auto& column : row) {
      auto* target_column = target_row->add_columns();
      set_text(target_column->mutable_name(), column.name);
      set_text(target_column->mutable_value(), column.value);
      if (column.type) set_text(target_column->mutable_type(), *column.type);
    }
  }
  if (table.searchable) target.mutable_searchable()->set_value(*table.searchable);
}

}  // namespace

PlaybookTaskResult timeseries_result(Source source, std::string_view metric_name, std::string_view metric_expression,
                                     const std::vector<Series>& series) {
  PlaybookTaskResult result = base_result(source, PlaybookTaskResultType::TIMESERIES);
  auto* timeseries = result.mutable_timeseries();
  set_text(timeseries->mutable_metric_name(), metric_name);
  set_text(timeseries->mutable_metric_expression(), metric_expression);
  for (const auto& one : series) {
    auto* labelled = timeseries->add_labeled_metric_timeseries();
    for (const auto& [name, value] : one.labels) {
      auto* pair = labelled->add_metric_label_values();
      set_text(pair->mutable_name(), name);
      set_text(pair->mutable_value(), value);
    }
    if (one.unit) set_text(labelled->mutable_unit(), *one.unit);
    for (const auto& [timestamp, value] : one.datapoints) {
      auto* datapoint = labelled->add_datapoints();
      datapoint->set_timestamp(timestamp);
      datapoint->mutable_value()->set_value(value);
    }
  }
  return result;
}

PlaybookTaskResult table_result(Source source, const TableSpec& table) {
  PlaybookTaskResult result = base_result(source, PlaybookTaskResultType::TABLE);
  fill_table(*result.mutable_table(), table);
  return result;
}

namespace {

// Lets go of the pieces of a text as they are joined. Pieces come from the
// heap, whose freed blocks below its top stay with the process: a text of
// many megabytes would be held twice by the end of its join. What the
// copied pieces freed goes back to the system every few MiB.
class PiecesReleased {
 public:
  // Swapping with an empty string frees the buffer, which clear() would keep. The capacity freed
  // is counted, and at 4 MiB release_free_memory runs and the count restarts.
  void let_go(std::string& piece) {
    freed_ += piece.capacity();
    std::string().swap(piece);
    if (freed_ >= kReleaseEvery) {
      release_free_memory();
      freed_ = 0;
    }
  }

 private:
  static constexpr std::size_t kReleaseEvery = std::size_t{4} << 20;
  std::size_t freed_ = 0;
};

}  // namespace

// A new piece starts when there is none or the last has reached piece_bytes_. Its extra eighth of
// room lets the item written past the threshold usually fit without regrowing. last_start_ is
// taken before the separator, so drop_last removes both; the caller appends the item to the
// returned piece.
std::string& JsonArrayText::add() {
  if (pieces_.empty() || pieces_.back().size() >= piece_bytes_) {
    pieces_.emplace_back();
    pieces_.back().reserve(piece_bytes_ + piece_bytes_ / 8);
  }
  std::string& text = pieces_.back();
  last_start_ = text.size();
  text += count_ == 0 ? "[" : ", ";
  ++count_;
  return text;
}

// Cuts back to where the last item began; if that was the first item, its '[' goes too, and take()
// then writes the '[' itself.
void JsonArrayText::drop_last() {
  if (count_ == 0) return;
  pieces_.back().resize(last_start_);
  --count_;
}

// The extra two bytes are room for a '[' and the closing ']'. No items give "[]", and items a and
// b give "[a, b]". The state is reset so the writer can be reused.
JsonTextBytes JsonArrayText::take() {
  std::size_t bytes = 0;
  for (const auto& piece : pieces_) bytes += piece.size();
  JsonTextBytes text;
  text.reserve(bytes + 2);
  if (count_ == 0) text.push_back('[');
  PiecesReleased released;
  for (auto& piece : pieces_) {
    text.insert(text.end(), piece.begin(), piece.end());
    released.let_go(piece);
  }
  text.push_back(']');
  pieces_.clear();
  last_start_ = 0;
  count_ = 0;
  return text;
}

namespace {

// Writes {"columns": [{"name": ..., "type": ..., "value": ...}, ...]}, leaving type out when
// unset. A text that append_ascii_json_string refuses is written again from its to_valid_utf8
// form.
void write_row(std::string& text, const Row& row) {
  if (row.empty()) {
    text += "{}";
    return;
  }
  const auto append = [&text](std::string_view value) {
    if (!append_ascii_json_string(text, value)) append_ascii_json_string(text, to_valid_utf8(value));
  };
  // The members in the order the result's JSON names them: sorted.
  text += "{\"columns\": [";
  for (std::size_t index = 0; index < row.size(); ++index) {
    const Column& column = row[index];
    if (index > 0) text += ", ";
    text += "{\"name\": ";
    append(column.name);
    if (column.type) {
      text += ", \"type\": ";
      append(*column.type);
    }
    text += ", \"value\": ";
    append(column.value);
    text += '}';
  }
  text += "]}";
}

}  // namespace

void TableRowsText::add(const Row& row) {
  // Written in pieces, which take() joins while letting each go: the rows
  // are never held twice.
  write_row(text_.add(), row);
}

// No rows give an empty buffer, which folding skips.
JsonTextBytes TableRowsText::take() {
  if (text_.count() == 0) return {};
  return text_.take();
}

// A size estimate taken before writing: a fixed row cost, plus per cell a fixed cost and the
// lengths of name and value. A cell "a" holding "10" adds kCellCost + 3; types are not counted.
std::size_t table_row_cost(const Row& row) {
  std::size_t cost = TableBounds::kRowCost;
  for (const auto& column : row) cost += TableBounds::kCellCost + column.name.size() + column.value.size();
  return cost;
}

// Once full_ is set, every later row is refused. room is what remains of most_row_bytes, floored
// at zero by the min. A row is refused up front when the row limit is reached or its estimate
// exceeds room. After writing, it is charged the larger of estimate and written bytes, and if that
// exceeds room it is removed and the table marked full.
bool BoundedTableRows::add(const Row& row) {
  if (full_) return false;
  const std::size_t room = bounds_.most_row_bytes - std::min(bytes_, bounds_.most_row_bytes);
  const std::size_t cost = table_row_cost(row);
  if (text_.count() >= bounds_.most_rows || cost > room) {
    full_ = true;
    return false;
  }
  write_row(text_.add(), row);
  const std::size_t spent = std::max(cost, text_.last_bytes());
  if (spent > room) {
    text_.drop_last();
    full_ = true;
    return false;
  }
  bytes_ += spent;
  return true;
}

// Only when fewer rows were kept than `listed` does it set the "cut" metadata field, and it leaves
// other fields alone.
void BoundedTableRows::tell_cut(PlaybookTaskResult& result, std::size_t listed, std::string_view what) const {
  if (count() >= listed) return;
  (*result.mutable_metadata()->mutable_fields())["cut"].set_string_value(items_cut_text(count(), listed, what));
}

JsonTextBytes BoundedTableRows::take() {
  if (text_.count() == 0) return {};
  return text_.take();
}

// A piece at or past 64 KiB is sealed and a fresh one begun, so no single string grows much beyond
// that.
std::string& PiecedText::out() {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  if (piece_.size() >= kPieceBytes) {
    pieces_.push_back(std::move(piece_));
    piece_ = std::string();
  }
  // A piece's room is taken once, with a page over for its last write (a
  // point, an item's member): grown by doubling, a piece would hold about
  // twice its text.
  if (piece_.capacity() < kPieceBytes) piece_.reserve(kPieceBytes + 4096);
  return piece_;
}

JsonTextBytes PiecedText::take() {
  std::size_t bytes = piece_.size();
  for (const auto& piece : pieces_) bytes += piece.size();
  JsonTextBytes text;
  text.reserve(bytes);
  PiecesReleased released;
  for (auto& piece : pieces_) {
    text.insert(text.end(), piece.begin(), piece.end());
    released.let_go(piece);
  }
  text.insert(text.end(), piece_.begin(), piece_.end());
  std::string().swap(piece_);
  pieces_.clear();
  return text;
}

namespace {

void append_text(std::string& out, std::string_view text) {
  if (!append_ascii_json_string(out, text)) append_ascii_json_string(out, to_valid_utf8(text));
}

// A double as the converted result reads it: protobuf prints it (NaN and the
// infinities as texts), and the printed number is read back as JSON, so that
// 12.0 reads as 12 and 1e+20 as the JSON library writes it.
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  const std::string printed = google::protobuf::SimpleDtoa(value);
  // Prints of only digits and a sign skip the parse. A print such as "1e+20", and "-0", goes
  // through Json::parse and dump.
  if (printed.find_first_not_of("-0123456789") == std::string::npos && printed != "-0") {
    out += printed;
    return;
  }
  out += Json::parse(printed).dump();
}

}  // namespace

// Closes any open series, then writes the list's '[' or a ', '. Labels and unit are held until
// end_series because they sort after datapoints. The series' '{' waits for its first member.
void TimeseriesText::begin(std::vector<std::pair<std::string, std::string>> labels,
                           std::optional<std::string> unit) {
  end_series();
  out() += count_ == 0 ? "[" : ", ";
  ++count_;
  open_ = true;
  has_points_ = false;
  labels_ = std::move(labels);
  unit_ = std::move(unit);
}

// The first point opens the series object and its datapoints list. The timestamp is quoted, as
// protobuf's JSON form writes 64-bit integers: point(5, 1.5) writes {"timestamp": "5", "value":
// 1.5}.
void TimeseriesText::point(int64_t timestamp, double value) {
  std::string& text = out();
  text += has_points_ ? ", {" : "{\"datapoints\": [{";
  has_points_ = true;
  // A timestamp of 0 is the field's default, which the converted result
  // leaves out.
  if (timestamp != 0) {
    text += "\"timestamp\": \"";
    text += std::to_string(timestamp);
    text += "\", ";
  }
  text += "\"value\": ";
  append_double(text, value);
  text += '}';
}

void TimeseriesText::add(const Series& series) {
  begin(series.labels, series.unit);
  for (const auto& [timestamp, value] : series.datapoints) point(timestamp, value);
}

// Writes the held members after any datapoints. A series with neither points, labels nor unit
// becomes {}. open_ keeps a series from being closed twice.
void TimeseriesText::end_series() {
  if (!open_) return;
  open_ = false;
  std::string& text = out();
  // The members in the order the result's JSON names them: sorted.
  bool first = true;
  if (has_points_) {
    text += ']';
    first = false;
  }
  if (!labels_.empty()) {
    text += first ? "{\"metric_label_values\": [" : ", \"metric_label_values\": [";
    first = false;
    for (std::size_t index = 0; index < labels_.size(); ++index) {
      text += index == 0 ? "{\"name\": " : ", {\"name\": ";
      append_text(text, labels_[index].first);
      text += ", \"value\": ";
      append_text(text, labels_[index].second);
      text += '}';
    }
    text += ']';
  }
  if (unit_) {
    text += first ? "{\"unit\": " : ", \"unit\": ";
    first = false;
    append_text(text, *unit_);
  }
  text += first ? "{}" : "}";
  labels_.clear();
  unit_.reset();
}

// No series gives an empty buffer, which folding skips; resetting count_ lets a later begin open a
// new list.
JsonTextBytes TimeseriesText::take() {
  end_series();
  if (count_ == 0) return {};
  out() += ']';
  count_ = 0;
  return text_.take();
}

// Rows go into the logs table when the result has one, else into the table. Every list item adds a
// row, and one without "columns" stays empty, so the row count matches the text. A missing name or
// value reads as empty text. Bad JSON or a non-list throws ToolkitError.
void add_rows_from_text(PlaybookTaskResult& result, const JsonTextBytes& rows_bytes) {
  if (rows_bytes.empty()) return;
  const std::string_view rows_text(reinterpret_cast<const char*>(rows_bytes.data()), rows_bytes.size());
  TableResult* table = result.has_logs() ? result.mutable_logs() : result.mutable_table();
  Json rows;
  try {
    rows = parse_json_bounded(rows_text);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("The rows of a table are not JSON: ") + error.what());
  }
  if (!rows.is_array()) throw ToolkitError("The rows of a table are not a list");
  for (const auto& row : rows) {
    auto* target_row = table->add_rows();
    if (!row.is_object() || !row.contains("columns")) continue;
    for (const auto& column : row["columns"]) {
      auto* target_column = target_row->add_columns();
      set_text(target_column->mutable_name(), column.value("name", ""));
      set_text(target_column->mutable_value(), column.value("value", ""));
      if (column.contains("type")) set_text(target_column->mutable_type(), column.value("type", ""));
    }
  }
}

// A time series gets series, a result without an API response gets rows, and an API response gets
// its body. Series are wrapped as the TimeseriesResult member, read by json_to_proto and appended
// after any already held. The body must be an object and replaces any existing body.
void add_bulk_from_text(PlaybookTaskResult& result, const JsonTextBytes& bulk_bytes) {
  if (bulk_bytes.empty()) return;
  if (result.has_timeseries()) {
    // Read back through the message's own JSON reading, as the series the
    // text was written from.
    std::string text = "{\"labeled_metric_timeseries\": ";
    text.append(reinterpret_cast<const char*>(bulk_bytes.data()), bulk_bytes.size());
    text += '}';
    TimeseriesResult series;
    try {
      json_to_proto(text, &series, false);
    } catch (const std::exception& error) {
      throw ToolkitError(std::string("The series of a time series are not JSON: ") + error.what());
    }
    auto* target = result.mutable_timeseries()->mutable_labeled_metric_timeseries();
    for (auto& one : *series.mutable_labeled_metric_timeseries()) target->Add(std::move(one));
    return;
  }
  if (!result.has_api_response()) {
    add_rows_from_text(result, bulk_bytes);
    return;
  }
  const std::string_view body_text(reinterpret_cast<const char*>(bulk_bytes.data()), bulk_bytes.size());
  Json body;
  try {
    body = parse_json_bounded(body_text);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("The body of an answer is not JSON: ") + error.what());
  }
  if (!body.is_object()) throw ToolkitError("The body of an answer is not an object");
  *result.mutable_api_response()->mutable_response_body() = json_to_struct(body);
}

// Pairs texts and results by index, stopping at the shorter list. Clearing the texts means a
// second fold adds nothing.
void fold_bulk_texts(TaskOutcome& outcome) {
  for (std::size_t index = 0; index < outcome.bulk_texts.size() && index < outcome.results.size(); ++index) {
    add_bulk_from_text(outcome.results[index], outcome.bulk_texts[index]);
  }
  outcome.bulk_texts.clear();
}

PlaybookTaskResult logs_result(Source source, const TableSpec& table) {
  PlaybookTaskResult result = base_result(source, PlaybookTaskResultType::LOGS);
  fill_table(*result.mutable_logs(), table);
  return result;
}

// A non-object body that is neither null nor discarded is wrapped, so [1, 2] becomes {"data": [1,
// 2]}. Headers, error and metadata are set only when objects.
PlaybookTaskResult api_response_result(Source source, const ApiResponseSpec& response) {
  PlaybookTaskResult result = base_result(source, PlaybookTaskResultType::API_RESPONSE);
  auto* api = result.mutable_api_response();
  set_text(api->mutable_request_method(), response.request_method);
  set_text(api->mutable_request_url(), response.request_url);
  if (response.response_status) api->mutable_response_status()->set_value(*response.response_status);
  if (response.response_headers.is_object()) {
    *api->mutable_response_headers() = json_to_struct(response.response_headers);
  }
  if (response.response_body.is_object()) {
    *api->mutable_response_body() = json_to_struct(response.response_body);
  } else if (!response.response_body.is_null() && !response.response_body.is_discarded()) {
    *api->mutable_response_body() = json_to_struct(Json{{"data", response.response_body}});
  }
  if (response.error.is_object()) *api->mutable_error() = json_to_struct(response.error);
  if (response.metadata.is_object()) *api->mutable_metadata() = json_to_struct(response.metadata);
  return result;
}

PlaybookTaskResult bash_command_output_result(Source source,
                                              const std::vector<std::pair<std::string, std::string>>& outputs) {
  PlaybookTaskResult result = base_result(source, PlaybookTaskResultType::BASH_COMMAND_OUTPUT);
  auto* bash = result.mutable_bash_command_output();
  for (const auto& [command, output] : outputs) {
    auto* one = bash->add_command_outputs();
    set_text(one->mutable_command(), command);
    set_text(one->mutable_output(), output);
  }
  return result;
}

PlaybookTaskResult text_result(Source source, std::string_view output) {
  PlaybookTaskResult result = base_result(source, PlaybookTaskResultType::TEXT);
  set_text(result.mutable_text()->mutable_output(), output);
  return result;
}

// Replaces all metadata, so calling it after note_partial_answer or tell_cut drops their fields.
void set_metadata(PlaybookTaskResult& result, const Json& metadata) {
  if (metadata.is_object()) *result.mutable_metadata() = json_to_struct(metadata);
}

void note_partial_answer(PlaybookTaskResult& result, const std::string& text) {
  if (text.empty()) return;
  (*result.mutable_metadata()->mutable_fields())["partial_answer"].set_string_value(text);
}

std::string missing_connector_text(std::string_view family_word) {
  return "Task execution Failed:: No " + std::string(family_word) + " source found";
}

// Fills each "{}" with the next value in turn. Extra placeholders stay literal and extra values
// are dropped: "GET {} in {}" with {"/api"} logs "GET /api in {}".
void log_downstream_request(std::string_view format, const std::vector<std::string>& values) {
  std::string line;
  size_t next_value = 0;
  size_t start = 0;
  for (size_t found = format.find("{}"); found != std::string_view::npos && next_value < values.size();
       found = format.find("{}", start)) {
    line.append(format.substr(start, found - start));
    line += values[next_value++];
    start = found + 2;
  }
  line.append(format.substr(start));
  log_info(line);
}

// The unshifted range is always queried and kept, labelled offset_seconds 0. Each offset moves
// both ends back, stopping at zero: [1000, 2000) with 300 becomes [700, 1700), and with 1500
// becomes [0, 500). An offset whose query returns nothing is logged and adds no series.
std::vector<Series> query_with_offsets(const TimeRange& range, const std::vector<uint32_t>& offsets,
                                       const std::function<std::vector<Series>(const TimeRange&)>& query,
                                       std::string_view empty_offset_note) {
  std::vector<Series> all = query(range);
  for (auto& series : all) series.labels.emplace_back("offset_seconds", "0");
  for (uint32_t offset : offsets) {
    TimeRange shifted;
    shifted.set_time_geq(range.time_geq() > offset ? range.time_geq() - offset : 0);
    shifted.set_time_lt(range.time_lt() > offset ? range.time_lt() - offset : 0);
    std::vector<Series> extra = query(shifted);
    if (extra.empty()) {
      log_info(std::string(empty_offset_note) + std::to_string(offset) + " seconds");
      continue;
    }
    for (auto& series : extra) {
      series.labels.emplace_back("offset_seconds", std::to_string(offset));
      all.push_back(std::move(series));
    }
  }
  return all;
}

Json link_metadata(const std::string& link) { return Json{{"link", link}}; }

PlaybookTaskResult text_with_link(Source source, std::string_view text, const std::string& link) {
  PlaybookTaskResult result = text_result(source, text);
  set_metadata(result, link_metadata(link));
  return result;
}

// The account id as decimal text, or empty when the connector has none.
std::string account_text(const Connector& connector) {
  return connector.has_account_id() ? std::to_string(connector.account_id().value()) : "";
}

}  // namespace morvane::toolkit
