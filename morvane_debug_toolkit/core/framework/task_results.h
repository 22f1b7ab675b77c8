// Builders of the six result kinds and the pieces of the executor shape that
// every family shares: the missing-connector text, the downstream-request
// line, the empty answer as TEXT, and time-series offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/framework/source_manager.h"

namespace morvane::toolkit {

//! One labelled series: label pairs in order, optional unit, and datapoints
//! (epoch milliseconds, value).
struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  std::optional<std::string> unit;
  std::vector<std::pair<int64_t, double>> datapoints;
};

PlaybookTaskResult timeseries_result(Source source, std::string_view metric_name, std::string_view metric_expression,
                                     const std::vector<Series>& series);

//! One table column: name, value and, when known, type.
struct Column {
  std::string name;
  std::string value;
  std::optional<std::string> type;
};
using Row = std::vector<Column>;

//! A TABLE (or, with `logs`, a LOGS) result.
struct TableSpec {
  std::string raw_query;
  std::optional<uint64_t> total_count;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::vector<Row> rows;
  std::optional<bool> searchable;
};
PlaybookTaskResult table_result(Source source, const TableSpec& table);
PlaybookTaskResult logs_result(Source source, const TableSpec& table);

//! A JSON array's text written one element at a time, in pieces of about
//! `piece_bytes`, and joined once by take(): a text grown in one piece would
//! be copied at each growth and leave the smaller blocks of the heap behind;
//! the pieces are copied once, each let go as it is copied.
class JsonArrayText {
 public:
  explicit JsonArrayText(std::size_t piece_bytes) : piece_bytes_(piece_bytes) {}
  //! Begins an element: the text to write it to, its separator ("[" or
  //! ", ") written.
  std::string& add();
  //! The bytes of the element begun last, its separator included.
  std::size_t last_bytes() const { return pieces_.empty() ? 0 : pieces_.back().size() - last_start_; }
  //! Takes back the element begun last (one that did not fit).
  void drop_last();
  std::size_t count() const { return count_; }
  //! The text, "[...]" ("[]" when no element was added); the writer starts
  //! again.
  JsonTextBytes take();

 private:
  std::size_t piece_bytes_;
  std::vector<std::string> pieces_;
  std::size_t last_start_ = 0;
  std::size_t count_ = 0;
};

//! The rows of a table written straight as the JSON text of its `rows`
//! member, exactly as the result's rows would read once converted to JSON
//! (common/json.h's JSON text form: {"columns": [{"name", "type"?, "value"}]}
//! per row, {} for a row without columns, text made well-formed as set_text
//! makes it). The result then carries no rows; TaskOutcome::one(result,
//! take()) hands the text on beside it.
class TableRowsText {
 public:
  void add(const Row& row);
  std::size_t count() const { return text_.count(); }
  //! The text, "[...]" (empty when no row was added); the writer starts again.
  JsonTextBytes take();

 private:
  // Pieces small enough to take the room of what the caller lets go as it
  // writes (an answer read line by line).
  JsonArrayText text_{64 * 1024};
};

//! How much of a long answer one TABLE result keeps: the most rows, and the
//! most its rows may cost, counted as the SQL stores count theirs (each row
//! kRowCost bytes, each cell kCellCost more beside its column's name and its
//! value). Each row of a table names its columns again, so a row of a few
//! short values costs several times its text in the answer.
struct TableBounds {
  std::size_t most_rows = 100'000;
  std::size_t most_row_bytes = std::size_t{64} << 20;
  static constexpr std::size_t kRowCost = 32;
  static constexpr std::size_t kCellCost = 32;
};

//! What `row` costs against TableBounds::most_row_bytes: kRowCost, and per
//! column kCellCost, its name's and its value's bytes.
std::size_t table_row_cost(const Row& row);

//! TableRowsText held to TableBounds. A row is kept while the rows kept stay
//! within both bounds, its cost the larger of table_row_cost and its written
//! text (escapes can make the text the longer); the row that would pass
//! either bound is refused and so is every row after it.
class BoundedTableRows {
 public:
  explicit BoundedTableRows(TableBounds bounds = {}) : bounds_(bounds) {}
  //! Whether `row` was kept.
  bool add(const Row& row);
  //! Whether a row was refused: no more are kept.
  bool full() const { return full_; }
  std::size_t count() const { return text_.count(); }
  //! When fewer rows were kept than the answer's `listed`, says so in the
  //! result's metadata, `cut` (items_cut_text of `what`), the rest of its
  //! metadata kept.
  void tell_cut(PlaybookTaskResult& result, std::size_t listed, std::string_view what) const;
  //! As TableRowsText::take.
  JsonTextBytes take();

 private:
  TableBounds bounds_;
  JsonArrayText text_{64 * 1024};
  std::size_t bytes_ = 0;
  bool full_ = false;
};

//! The series of a TIMESERIES result written straight as the JSON text of
//! its `labeled_metric_timeseries` member, exactly as timeseries_result's
//! series would read once converted to JSON: members in their sorted order,
//! a timestamp as its decimal text (left out when 0), a value as protobuf
//! prints a double ("NaN", "Infinity", "-Infinity" as texts), labels and
//! unit made well-formed as set_text makes them. The result is made with no
//! series and TaskOutcome::one(result, take()) hands the text on beside it:
//! a million points cost their text, never messages and a tree.
//! A text written in pieces of about 64 KiB and joined once by take(): a
//! text of many megabytes grown in one piece would be copied at each growth
//! and leave the smaller blocks of the heap behind; each piece is let go as
//! it is copied.
class PiecedText {
 public:
  //! The piece to append to.
  std::string& out();
  //! The text; the writer starts again.
  JsonTextBytes take();

 private:
  std::vector<std::string> pieces_;
  std::string piece_;
};

class TimeseriesText {
 public:
  //! Writes one whole series.
  void add(const Series& series);
  //! Begins a series of `labels` and `unit`, whose points follow one by one
  //! (point()); the series ends at the next begin(), add() or take().
  void begin(std::vector<std::pair<std::string, std::string>> labels, std::optional<std::string> unit);
  void point(int64_t timestamp, double value);
  //! The series written or begun.
  std::size_t count() const { return count_; }
  //! The text, "[...]" (empty when no series was begun); the writer starts
  //! again.
  JsonTextBytes take();

 private:
  std::string& out() { return text_.out(); }
  void end_series();

  // A series of a million points is never one text grown by copies.
  PiecedText text_;
  std::size_t count_ = 0;
  bool open_ = false;
  bool has_points_ = false;
  std::vector<std::pair<std::string, std::string>> labels_;
  std::optional<std::string> unit_;
};

//! The JSON of `rows_text` read back into the rows of the result's table or
//! logs (for readers of the result itself rather than its JSON). Throws
//! ToolkitError for text that is not such rows.
void add_rows_from_text(PlaybookTaskResult& result, const JsonTextBytes& rows_text);

//! The JSON of `bulk_text` read back into what it stands for in `result`
//! (see TaskOutcome::bulk_texts): a table's or logs' rows, an API response's
//! body, a time series result's series. Throws ToolkitError for text that
//! is not of that form.
void add_bulk_from_text(PlaybookTaskResult& result, const JsonTextBytes& bulk_text);

//! Every bulk text of `outcome` read back into its result, and let go.
void fold_bulk_texts(TaskOutcome& outcome);

struct ApiResponseSpec {
  std::string request_method;
  std::string request_url;
  std::optional<uint64_t> response_status;
  Json response_headers;  //!< object or null
  Json response_body;     //!< the answer; see api_response_result for a non-object
  Json error;             //!< object or null
  Json metadata;          //!< object or null
};
//! An API_RESPONSE result. A body that is not an object is wrapped as
//! {"data": body}, since the schema holds an object.
PlaybookTaskResult api_response_result(Source source, const ApiResponseSpec& response);

PlaybookTaskResult bash_command_output_result(Source source,
                                              const std::vector<std::pair<std::string, std::string>>& outputs);

PlaybookTaskResult text_result(Source source, std::string_view output);

//! Sets the result's `metadata` (an object; anything else is ignored).
void set_metadata(PlaybookTaskResult& result, const Json& metadata);

//! Tells, beside a result, what the vendor said is missing from it (a
//! PartialAnswer's text): its `metadata` gets `partial_answer`, the rest of
//! its metadata kept.
void note_partial_answer(PlaybookTaskResult& result, const std::string& text);

//! {"link": link}.
Json link_metadata(const std::string& link);

//! A TEXT result carrying {"link": link}.
PlaybookTaskResult text_with_link(Source source, std::string_view text, const std::string& link);

//! The connector's account id as text, "" when unset.
std::string account_text(const Connector& connector);

//! "Task execution Failed:: No WORD source found".
std::string missing_connector_text(std::string_view family_word);

//! Writes one diagnostic line to the toolkit log (never standard output):
//! `format` with each "{}" replaced by the next value.
void log_downstream_request(std::string_view format, const std::vector<std::string>& values);

//! Runs the main query over `range`, then once per offset over the window
//! shifted back by it; the series of the main query get the label
//! `offset_seconds` "0", those of an offset query the offset as text. An
//! offset query without series is skipped with the line `empty_offset_note`
//! followed by the offset and " seconds" in the log.
std::vector<Series> query_with_offsets(const TimeRange& range, const std::vector<uint32_t>& offsets,
                                       const std::function<std::vector<Series>(const TimeRange&)>& query,
                                       std::string_view empty_offset_note);

}  // namespace morvane::toolkit
