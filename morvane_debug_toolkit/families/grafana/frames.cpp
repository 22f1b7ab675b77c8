/*
 * Reads Grafana /api/ds/query answers in two ways. From a parsed tree, parse_frames turns each
 * known reference id's frames into a table (first frame only) or time series (every frame), and
 * for_each_loki_entry walks log lines in place. From raw text, read_loki_frames drives
 * LokiFramesReader over the parser's SAX events and keeps only the log columns, as compact text in
 * JsonValueRun pieces. take_entries then parses those values back one row at a time, releasing
 * memory as it goes. query_answer_failure and read_loki_frames build their failure words with the
 * same two helpers, so both paths report alike.
 */
#include "families/grafana/frames.h"

#include "common/http/client.h"
#include "common/http/json_events.h"
#include "common/text.h"
#include "families/grafana/manager_support.h"
#include "core/utils/time_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvane::toolkit::grafana {

namespace {

//! The frame's fields and its value columns, when both are well formed.
struct FrameView {
  // Both point into the frame given to frame_view, so a view must not outlive that Json.
  const Json* fields = nullptr;
  const Json* values = nullptr;
  std::string schema_name;
};

// Yields nothing unless the frame is an object whose schema is an object with a fields array and
// whose data is an object with a values array; a missing or non-string schema name leaves
// schema_name empty.
std::optional<FrameView> frame_view(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto schema = frame.find("schema");
  const auto data = frame.find("data");
  if (schema == frame.end() || !schema->is_object() || data == frame.end() || !data->is_object()) return std::nullopt;
  const auto fields = schema->find("fields");
  const auto values = data->find("values");
  if (fields == schema->end() || !fields->is_array() || values == data->end() || !values->is_array())
    return std::nullopt;
  FrameView view{&*fields, &*values, {}};
  if (auto name = schema->find("name"); name != schema->end() && name->is_string()) view.schema_name = *name;
  return view;
}

// The fallback covers a non-object, a missing key and a non-string member alike: {"name": 5} gives
// the fallback, not "5".
std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::string(fallback);
  return found->get<std::string>();
}

// Out-of-range or non-array columns read as a shared static empty array, so callers only
// bound-check rows and never test for null; the reference stays valid for the program's life.
const Json& column(const FrameView& view, size_t index) {
  static const Json empty = Json::array();
  if (index >= view.values->size() || !(*view.values)[index].is_array()) return empty;
  return (*view.values)[index];
}

// An empty frames array still comes back non-null; callers decide what empty means.
const Json* frames_of(const Json& result) {
  if (!result.is_object()) return nullptr;
  const auto frames = result.find("frames");
  if (frames == result.end() || !frames->is_array()) return nullptr;
  return &*frames;
}

// Only JSON numbers count: a string such as "1.5" gives nothing, so add_time_series drops that
// row.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The row count is the length of column 0. With values [[1,2,3],[10,20]] there are 3 rows, the
// third with an empty second cell, and extra values in longer columns are ignored. If column 0 is
// not an array there are no rows, and parse_frames then drops the panel.
TableSpec table_of(const FrameView& view, const PanelRef& panel) {
  TableSpec table;
  table.raw_query = "Query Ref: " + panel.original_expr;
  const Json& first = column(view, 0);
  for (size_t row_index = 0; row_index < first.size(); ++row_index) {
    Row row;
    for (size_t field_index = 0; field_index < view.fields->size(); ++field_index) {
      const Json& field = (*view.fields)[field_index];
      const Json& values = column(view, field_index);
      row.push_back(Column{text_member(field, "name", "Unknown"),
                           row_index < values.size() ? cell_text(values[row_index]) : "",
                           text_member(field, "type", "string")});
    }
    table.rows.push_back(std::move(row));
  }
  table.total_count = table.rows.size();
  return table;
}

// At most one row, made of the first value of each non-empty column; empty or non-array columns
// add no cell.
TableSpec stat_of(const FrameView& view, const PanelRef& panel) {
  TableSpec table;
  table.raw_query = "Query Ref: " + panel.original_expr;
  Row row;
  for (size_t field_index = 0; field_index < view.fields->size(); ++field_index) {
    const Json& values = column(view, field_index);
    if (values.empty()) continue;
    const Json& field = (*view.fields)[field_index];
    row.push_back(Column{text_member(field, "name", "Value"), format_stat_value(values[0]),
                         text_member(field, "type", "number")});
  }
  if (!row.empty()) table.rows.push_back(std::move(row));
  table.total_count = table.rows.size();
  return table;
}

//! Adds the frame's points to `series`, grouped by their label values.
void add_time_series(const FrameView& view, const std::string& ref_id, const PanelRef& panel,
                     std::vector<Series>& series) {
  // The first "time" field gives the times and the first "number" field the values. Every other
  // field, including later time or number fields, becomes a label column whose per-row text keys
  // the series.
  std::optional<size_t> time_index, value_index;
  std::vector<size_t> label_indexes;
  for (size_t index = 0; index < view.fields->size(); ++index) {
    const std::string type = text_member((*view.fields)[index], "type", "");
    if (type == "time" && !time_index) {
      time_index = index;
    } else if (type == "number" && !value_index) {
      value_index = index;
    } else {
      label_indexes.push_back(index);
    }
  }
  // A frame lacking either field adds no series.
  if (!time_index || !value_index) return;
  const Json& times = column(view, *time_index);
  const Json& values = column(view, *value_index);

  // Labels that the value field carries itself (the usual shape of a
  // Prometheus frame: one frame per series).
  std::vector<std::pair<std::string, std::string>> field_labels;
  const Json& value_field = (*view.fields)[*value_index];
  if (auto labels = value_field.find("labels"); labels != value_field.end() && labels->is_object()) {
    for (const auto& [name, value] : labels->items()) field_labels.emplace_back(name, cell_text(value));
  }

  // Maps each tuple of label values to its index in `series`. The map lives for one frame only, so
  // two frames with equal labels give two series. first_new bounds the sorting below to this
  // frame's series.
  std::map<std::vector<std::string>, size_t> by_labels;
  const size_t first_new = series.size();
  // Rows run to the shorter of the two columns; a row whose time or value is not a number is
  // skipped, and label cells past their column's end read as "".
  for (size_t row = 0; row < times.size() && row < values.size(); ++row) {
    const auto time = number_of(times[row]);
    const auto value = number_of(values[row]);
    if (!time || !value) continue;
    std::vector<std::string> key;
    for (size_t index : label_indexes) {
      const Json& labels = column(view, index);
      key.push_back(row < labels.size() ? cell_text(labels[row]) : "");
    }
    // The index stored is series.size() before the push_back below, which is exactly where the new
    // Series lands.
    auto [slot, inserted] = by_labels.try_emplace(key, series.size());
    if (inserted) {
      Series added;
      added.labels = {{"panel_id", panel.panel_id},
                      {"panel_title", panel.title},
                      {"ref_id", ref_id},
                      {"original_expr", panel.original_expr}};
      // Labels go in a fixed order: the four panel labels, series_name when the schema is named,
      // the label columns in field order, then the value field's own labels.
      if (!view.schema_name.empty()) added.labels.emplace_back("series_name", view.schema_name);
      for (size_t position = 0; position < label_indexes.size(); ++position) {
        added.labels.emplace_back(text_member((*view.fields)[label_indexes[position]], "name", "Unknown"),
                                  key[position]);
      }
      added.labels.insert(added.labels.end(), field_labels.begin(), field_labels.end());
      series.push_back(std::move(added));
    }
    // The time is truncated toward zero: 1700000000123.9 becomes 1700000000123.
    series[slot->second].datapoints.emplace_back(static_cast<int64_t>(*time), *value);
  }
  // stable_sort keeps points with equal timestamps in their row order.
  for (size_t index = first_new; index < series.size(); ++index) {
    auto& points = series[index].datapoints;
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
  }
}

}  // namespace

// Numbers, booleans, arrays and objects come back as their JSON text.
std::string cell_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

// Only floating numbers are reformatted; integers fall through to cell_text unchanged. 12.5 prints
// "12.50" and is cut to "12.5"; 3.0 goes "3.00", "3.", "3"; -0.001 goes "-0.00" to "-0", then "0".
// Non-finite values keep their JSON text.
std::string format_stat_value(const Json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return to_json_text(value);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", number);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
      while (!text.empty() && text.back() == '0') text.pop_back();
      if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
  }
  return cell_text(value);
}

// Reference ids are taken in the order of `refs`. One absent from the answer, or with no or empty
// frames, adds nothing. Table, stat and gauge panels read only the first frame; any other panel
// type reads every frame as time series.
std::vector<PanelResult> parse_frames(const Json& answer, const PanelRefs& refs) {
  std::vector<PanelResult> results;
  if (!answer.is_object()) return results;
  const auto all = answer.find("results");
  if (all == answer.end() || !all->is_object()) return results;
  for (const auto& [ref_id, panel] : refs) {
    const auto result = all->find(ref_id);
    if (result == all->end()) continue;
    const Json* frames = frames_of(*result);
    if (frames == nullptr || frames->empty()) continue;
    if (panel.panel_type == "table" || panel.panel_type == "stat" || panel.panel_type == "gauge") {
      const auto view = frame_view((*frames)[0]);
      if (!view) continue;
      PanelResult table;
      table.is_table = true;
      table.table = panel.panel_type == "table" ? table_of(*view, panel) : stat_of(*view, panel);
      // A table with no rows, or a stat whose columns are all empty, adds no result.
      if (table.table.rows.empty()) continue;
      results.push_back(std::move(table));
      continue;
    }
    PanelResult timeseries;
    timeseries.metric_name = panel.title;
    // With no expression the reference id stands in, e.g. "Query Ref: A".
    timeseries.metric_expression = panel.original_expr.empty() ? "Query Ref: " + ref_id : panel.original_expr;
    for (const Json& frame : *frames) {
      if (const auto view = frame_view(frame)) add_time_series(*view, ref_id, panel, timeseries.series);
    }
    if (timeseries.series.empty()) continue;
    results.push_back(std::move(timeseries));
  }
  return results;
}

namespace {

// Kind "Loki", status 400, error "parse error" gives "the Loki data source answered 400: parse
// error". An empty kind with no status gives "the data source answered: parse error".
std::string data_source_error_text(std::string_view kind, const std::string& error, std::optional<int64_t> status) {
  std::string text = kind.empty() ? std::string("the data source") : "the " + std::string(kind) + " data source";
  text += " answered";
  if (status) text += " " + std::to_string(*status);
  return text + ": " + error;
}

// The answer's JSON text is cut by cut_for_log to 200 for the message.
std::string another_shape_text(std::string_view kind, const Json& answer) {
  return "Grafana answered 200 with a body that is not " + std::string(kind.empty() ? "a" : "a " + std::string(kind)) +
         " query result: " + cut_for_log(to_json_text(answer), 200);
}

}  // namespace

// A non-empty string error wins even when frames are present, and its status is kept only if it is
// an integer. Otherwise an absent reference, a non-object result or a missing or non-array frames
// member gives the shape message. An empty error string counts as no error.
std::optional<std::string> query_answer_failure(const Json& answer, std::string_view ref_id, std::string_view kind) {
  const Json* result = nullptr;
  if (answer.is_object()) {
    const auto all = answer.find("results");
    if (all != answer.end() && all->is_object()) {
      const auto found = all->find(ref_id);
      if (found != all->end()) result = &*found;
    }
  }
  if (result != nullptr && result->is_object()) {
    const auto error = result->find("error");
    if (error != result->end() && error->is_string() && !error->get<std::string>().empty()) {
      const auto status = result->find("status");
      return data_source_error_text(kind, error->get<std::string>(),
                                    status != result->end() && status->is_number_integer()
                                        ? std::optional<int64_t>(status->get<int64_t>())
                                        : std::nullopt);
    }
  }
  if (result == nullptr || frames_of(*result) == nullptr) return another_shape_text(kind, answer);
  return std::nullopt;
}

// Visits every reference id of the answer, not only "A", in the Json object's own order.
void for_each_loki_entry(const Json& answer, const std::function<void(const LokiEntryView&)>& visit) {
  if (!answer.is_object()) return;
  const auto all = answer.find("results");
  if (all == answer.end() || !all->is_object()) return;
  for (const auto& [ref_id, result] : all->items()) {
    const Json* frames = frames_of(result);
    if (frames == nullptr) continue;
    for (const Json& frame : *frames) {
      const auto view = frame_view(frame);
      if (!view) continue;
      std::map<std::string, size_t> index_of;
      for (size_t index = 0; index < view->fields->size(); ++index) {
        // A field name given twice keeps its first index; unnamed fields all share the key "".
        index_of.try_emplace(text_member((*view->fields)[index], "name", ""), index);
      }
      if (!index_of.count("Time") || !index_of.count("Line")) continue;
      const Json& times = column(*view, index_of["Time"]);
      const Json& lines = column(*view, index_of["Line"]);
      // Absent columns read as this empty array, so their rows give nullptr; a labels cell that is
      // not an object also gives nullptr.
      const Json empty = Json::array();
      const Json& labels = index_of.count("labels") ? column(*view, index_of["labels"]) : empty;
      const Json& ts_ns = index_of.count("tsNs") ? column(*view, index_of["tsNs"]) : empty;
      const Json& ids = index_of.count("id") ? column(*view, index_of["id"]) : empty;
      // Rows run to the shorter of the Time and Line columns.
      for (size_t row = 0; row < times.size() && row < lines.size(); ++row) {
        visit(LokiEntryView{times[row], lines[row],
                            row < labels.size() && labels[row].is_object() ? &labels[row] : nullptr,
                            row < ts_ns.size() ? &ts_ns[row] : nullptr, row < ids.size() ? &ids[row] : nullptr});
      }
    }
  }
}

// A piece of a JsonValueRun: large enough that its bookkeeping is small,
// small enough that letting pieces go follows the reading closely.
constexpr size_t kValueRunPiece = size_t{1} << 20;

// A new piece starts when there is none or the last has reached kValueRunPiece. The full piece is
// first shrunk to its text, and the new one reserves a quarter more, so a value crossing the mark
// usually does not reallocate. A value is never split across pieces.
std::string& JsonValueRun::begin_value() {
  if (pieces_.empty() || pieces_.back().text.size() >= kValueRunPiece) {
    if (!pieces_.empty()) pieces_.back().text.shrink_to_fit();
    pieces_.emplace_back();
    pieces_.back().text.reserve(kValueRunPiece + kValueRunPiece / 4);
  }
  return pieces_.back().text;
}

// Must follow the begin_value whose text was written. The value is the text appended since the
// previous end, or since the piece began.
void JsonValueRun::end_value() {
  Piece& piece = pieces_.back();
  piece.ends.push_back(static_cast<uint32_t>(piece.text.size()));
  ++size_;
}

// Pieces whose values are all read are freed on the way. With text `12"ab"` and ends [2,6], two
// calls give `12` then `"ab"`. The view points into the current piece, which a later call may
// free.
std::string_view JsonValueRun::next() {
  while (read_value_ == pieces_[read_piece_].ends.size()) {
    // Moved out, so that its text's room goes with it: a string assigned an
    // empty one keeps its room.
    { const Piece read = std::move(pieces_[read_piece_]); }
    ++read_piece_;
    read_value_ = 0;
  }
  const Piece& piece = pieces_[read_piece_];
  const size_t begin = read_value_ == 0 ? 0 : piece.ends[read_value_ - 1];
  const size_t end = piece.ends[read_value_++];
  return std::string_view(piece.text).substr(begin, end - begin);
}

namespace {

// The names of the fields a log line is read from.
constexpr std::string_view kLokiFields[] = {"Time", "Line", "labels", "tsNs", "id"};

// The first index of each field name, as for_each_loki_entry takes them.
std::map<std::string_view, size_t> first_indexes(const std::vector<std::string>& names) {
  // Keys are views of `names`, so the map must not outlive that vector; the first index of a
  // repeated name wins.
  std::map<std::string_view, size_t> index_of;
  for (size_t index = 0; index < names.size(); ++index) index_of.try_emplace(names[index], index);
  return index_of;
}

// Reads the SAX events of a /api/ds/query answer into LokiFrames::Result
// records. Each open array or object is a level that knows where it stands
// in the answer; the values of a frame's columns are written back as
// compact text, everything else that no check looks at is passed over.
// A member given twice counts as given last, as in the parsed tree.
class LokiFramesReader {
 public:
  using Results = std::map<std::string, LokiFrames::Result>;

  // max_depth_ bounds the open levels and is checked in open.
  LokiFramesReader(Results& results, int max_depth) : results_(results), max_depth_(max_depth) {}

  // Nulls, booleans and binary values are written only inside a kept column; binary is written as
  // null.
  bool null() { return scalar(start(Shape::other), "null"); }
  bool boolean(bool value) { return scalar(start(Shape::other), value ? "true" : "false"); }
  bool number_integer(Json::number_integer_t value) {
    const Place place = start(Shape::integer);
    // Only an integer "status" member of a result is recorded, matching query_answer_failure's
    // is_number_integer; a float status is reset by start and stays unset.
    if (member_of(Place::result, "status")) ref_->status = value;
    return scalar(place, std::to_string(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    const Place place = start(Shape::integer);
    if (member_of(Place::result, "status")) ref_->status = static_cast<int64_t>(value);
    return scalar(place, std::to_string(value));
  }
  // The parser's original spelling of the number is written, not a reprinted double.
  bool number_float(Json::number_float_t /*value*/, const std::string& text) {
    return scalar(start(Shape::other), text);
  }
  bool string(std::string& value) {
    const Place place = start(Shape::string);
    if (member_of(Place::result, "error")) ref_->error = value;
    // names.back() exists here: the field object opened under fields and added its slot in start.
    if (member_of(Place::field, "name")) frame_->names.back() = value;
    // Strings inside a column are escaped again with append_ascii_json_string so the stored text
    // parses back as JSON.
    if (place == Place::value) {
      append_ascii_json_string(*out_, value);
      value_written();
    }
    return true;
  }
  bool binary(Json::binary_t& /*value*/) { return scalar(start(Shape::other), "null"); }

  bool start_object(std::size_t /*size*/) { return open(Shape::object); }
  bool start_array(std::size_t /*size*/) { return open(Shape::array); }
  bool end_object() { return close('}'); }
  bool end_array() { return close(']'); }

  // Inside a value, keys are written straight into the text with their comma. Elsewhere they are
  // remembered so start can place the member's value, and inside skipped levels they are dropped.
  bool key(std::string& name) {
    Level& level = levels_.back();
    if (level.place == Place::value) {
      if (!level.first) *out_ += ',';
      level.first = false;
      append_ascii_json_string(*out_, name);
      *out_ += ':';
    } else if (level.place != Place::skip) {
      level.key = std::move(name);
    }
    return true;
  }

  // Rethrows the parser's own exception instead of returning false.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  // Where a level stands on the path results, reference id, frames, frame, schema or data, fields
  // or values. skip marks a subtree nothing looks at; value marks text copied into a column.
  enum class Place { skip, root, results, result, frames, frame, schema, fields, field, data, values, column, value };
  enum class Shape { object, array, string, integer, other };
  struct Level {
    Place place;
    bool array = false;
    bool first = true;
    std::string key;
  };

  // Whether the value just started is the member `key` of a `place`.
  bool member_of(Place place, std::string_view key) const {
    if (levels_.empty()) return false;
    const Level& level = levels_.back();
    return level.place == place && !level.array && level.key == key;
  }

  // Where a value starting now stands, and what it replaces.
  Place start(Shape shape) {
    const bool object = shape == Shape::object, array = shape == Shape::array;
    if (levels_.empty()) return object ? Place::root : Place::skip;
    Level& parent = levels_.back();
    switch (parent.place) {
      case Place::skip:
        return Place::skip;
      case Place::value:
        // Elements of arrays inside a value get their commas here; members of objects get theirs
        // in key.
        if (parent.array) {
          if (!parent.first) *out_ += ',';
          parent.first = false;
        }
        return Place::value;
      case Place::root:
        if (parent.key != "results") return Place::skip;
        results_.clear();
        return object ? Place::results : Place::skip;
      case Place::results:
        ref_ = &(results_[parent.key] = LokiFrames::Result());
        ref_->object = object;
        return object ? Place::result : Place::skip;
      case Place::result:
        if (parent.key == "frames") {
          ref_->frames = array;
          ref_->frame_list.clear();
          return array ? Place::frames : Place::skip;
        }
        // A later non-string error or non-integer status drops the earlier one; string() and
        // number_integer() set them after this reset.
        if (parent.key == "error") ref_->error.reset();
        if (parent.key == "status") ref_->status.reset();
        return Place::skip;
      case Place::frames:
        frame_ = &ref_->frame_list.emplace_back();
        frame_->well_formed = object;
        return object ? Place::frame : Place::skip;
      case Place::frame:
        if (parent.key == "schema") {
          frame_->schema = object;
          frame_->fields = frame_->fields_read = false;
          frame_->names.clear();
          return object ? Place::schema : Place::skip;
        }
        if (parent.key == "data") {
          frame_->data = object;
          frame_->values = false;
          frame_->columns.clear();
          return object ? Place::data : Place::skip;
        }
        return Place::skip;
      case Place::schema:
        if (parent.key != "fields") return Place::skip;
        frame_->fields = array;
        frame_->fields_read = false;
        frame_->names.clear();
        return array ? Place::fields : Place::skip;
      case Place::fields:
        // Every element of fields adds a name slot, even a non-object one, so names stay aligned
        // with column indexes.
        frame_->names.emplace_back();
        return object ? Place::field : Place::skip;
      case Place::field:
        // Cleared first so a repeated or non-string name leaves "" or the last string.
        if (parent.key == "name") frame_->names.back().clear();
        return Place::skip;
      case Place::data:
        if (parent.key != "values") return Place::skip;
        frame_->values = array;
        frame_->columns.clear();
        return array ? Place::values : Place::skip;
      case Place::values: {
        // Every values element adds a slot, left empty when it is not an array or not kept, so
        // indexes stay aligned with the fields.
        auto& column = frame_->columns.emplace_back();
        if (!array || !kept(frame_->columns.size() - 1)) return Place::skip;
        column.emplace();
        column_ = &*column;
        return Place::column;
      }
      case Place::column:
        // Each element of a kept column starts a new value in its run; out_ points at the text it
        // is written to.
        out_ = &column_->begin_value();
        return Place::value;
    }
    return Place::skip;
  }

  // Whether a frame's column is one a log line may be read from: any while
  // the field names are not known yet.
  bool kept(size_t index) const {
    if (!frame_->fields_read) return true;
    const auto index_of = first_indexes(frame_->names);
    return std::any_of(std::begin(kLokiFields), std::end(kLokiFields), [&](std::string_view name) {
      const auto found = index_of.find(name);
      return found != index_of.end() && found->second == index;
    });
  }

  bool scalar(Place place, std::string_view text) {
    if (place == Place::value) {
      *out_ += text;
      value_written();
    }
    return true;
  }

  // Closes a column's element once its text is whole.
  void value_written() {
    if (!levels_.empty() && levels_.back().place == Place::column) column_->end_value();
  }

  bool open(Shape shape) {
    // The depth check comes first, so a too-deep answer throws before any state changes.
    if (static_cast<int>(levels_.size()) >= max_depth_) throw JsonTooDeep(max_depth_);
    const Place place = start(shape);
    if (place == Place::value) *out_ += shape == Shape::object ? '{' : '[';
    levels_.push_back(Level{place, shape == Shape::array, true, {}});
    return true;
  }

  bool close(char bracket) {
    const Place place = levels_.back().place;
    levels_.pop_back();
    if (place == Place::value) {
      *out_ += bracket;
      value_written();
    } else if (place == Place::fields) {
      // Closing the fields array is what lets kept() trust the names.
      frame_->fields_read = true;
    } else if (place == Place::frame) {
      // A frame counts only when its schema, data, fields and values members all had the right
      // kind.
      frame_->well_formed = frame_->schema && frame_->data && frame_->fields && frame_->values;
    }
    return true;
  }

  Results& results_;
  const int max_depth_;
  std::vector<Level> levels_;
  // These point at the result, frame and column being read and the text being written. Each is
  // re-set whenever a new one starts, so growth of the containers behind them does not leave them
  // stale.
  LokiFrames::Result* ref_ = nullptr;
  LokiFrames::Frame* frame_ = nullptr;
  JsonValueRun* column_ = nullptr;
  std::string* out_ = nullptr;
};

}  // namespace

// Each frame is moved out and replaced by an empty one, so its columns are freed once its lines
// are visited. Afterwards results_ is cleared, and a second call visits nothing.
void LokiFrames::take_entries(const std::function<void(const LokiEntryView&)>& visit) {
  const Json none;
  for (auto& [ref_id, result] : results_) {
    for (Frame& frame : result.frame_list) {
      Frame taken = std::move(frame);
      frame = Frame();
      if (!taken.well_formed) continue;
      const auto index_of = first_indexes(taken.names);
      auto column = [&](std::string_view name) -> JsonValueRun* {
        const auto found = index_of.find(name);
        // A name beyond the columns read, or whose column was not kept or not an array, has no
        // run.
        if (found == index_of.end() || found->second >= taken.columns.size() || !taken.columns[found->second]) {
          return nullptr;
        }
        return &*taken.columns[found->second];
      };
      if (!index_of.count("Time") || !index_of.count("Line")) continue;
      JsonValueRun* times = column("Time");
      JsonValueRun* lines = column("Line");
      if (times == nullptr || lines == nullptr) continue;
      JsonValueRun* labels = column("labels");
      JsonValueRun* ts_ns = column("tsNs");
      JsonValueRun* ids = column("id");
      // Each run is read once per row in row order, which keeps next() in step with `row`; a
      // labels value that is not an object is still consumed.
      auto read = [](JsonValueRun* values, size_t row, Json& into) {
        if (values == nullptr || row >= values->size()) return false;
        into = parse_json_bounded<Json>(values->next());
        return true;
      };
      // The five Jsons are reused across rows, so a view's references hold only during its visit.
      Json time, line, label_set, ts, id;
      for (size_t row = 0; row < times->size() && row < lines->size(); ++row) {
        read(times, row, time);
        read(lines, row, line);
        const bool has_labels = read(labels, row, label_set) && label_set.is_object();
        const bool has_ts = read(ts_ns, row, ts);
        const bool has_id = read(ids, row, id);
        visit(LokiEntryView{time, line, has_labels ? &label_set : nullptr, has_ts ? &ts : nullptr,
                            has_id ? &id : nullptr});
      }
    }
  }
  results_.clear();
}

Result<LokiFrames> read_loki_frames(std::string_view text, std::string_view ref_id, std::string_view kind) {
  LokiFrames frames;
  {
    LokiFramesReader reader(frames.results_, static_cast<int>(http::kMaxJsonDepth));
    if (auto read = http::read_json(text, reader); !read) return Failure{read.error()};
  }
  const auto found = frames.results_.find(std::string(ref_id));
  const LokiFrames::Result* result = found == frames.results_.end() ? nullptr : &found->second;
  // The same order of checks as query_answer_failure: a non-empty error first, then a missing
  // reference, non-object result or non-array frames.
  if (result != nullptr && result->object && result->error && !result->error->empty()) {
    frames.failure_ = data_source_error_text(kind, *result->error, result->status);
  } else if (result == nullptr || !result->object || !result->frames) {
    // Rare and short to tell: the whole answer is read again for its words.
    frames.results_.clear();
    auto parsed = http::parse_json(text);
    // If the second parse fails, a null answer goes into the message.
    frames.failure_ = another_shape_text(kind, parsed ? *parsed : Json());
  }
  return frames;
}

// Copies each view into an owning entry: absent labels become an empty object, and absent tsNs or
// id become "".
std::vector<LokiEntry> parse_loki_frames(const Json& answer) {
  std::vector<LokiEntry> entries;
  for_each_loki_entry(answer, [&entries](const LokiEntryView& view) {
    LokiEntry entry;
    entry.timestamp = view.timestamp;
    entry.line = cell_text(view.line);
    entry.labels = view.labels != nullptr ? *view.labels : Json::object();
    entry.ts_ns = view.ts_ns != nullptr ? cell_text(*view.ts_ns) : "";
    entry.id = view.id != nullptr ? cell_text(*view.id) : "";
    entries.push_back(std::move(entry));
  });
  return entries;
}

// Errors are joined in the answer's object order, e.g. "A: parse error; B: timeout", skipping
// empty and non-string ones, and the result is cut to kMaxQuotedAnswer.
std::string reported_errors(const Json& answer) {
  std::string errors;
  if (!answer.is_object()) return errors;
  const auto all = answer.find("results");
  if (all == answer.end() || !all->is_object()) return errors;
  for (const auto& [ref_id, result] : all->items()) {
    if (!result.is_object()) continue;
    const auto error = result.find("error");
    if (error == result.end() || !error->is_string() || error->get<std::string>().empty()) continue;
    errors += (errors.empty() ? "" : "; ") + ref_id + ": " + error->get<std::string>();
  }
  return cut_for_log(errors, http::kMaxQuotedAnswer);
}

// Non-numbers, and numbers that are non-finite, negative or above the bound below, are returned as
// cell_text. Otherwise the milliseconds are divided to whole seconds, dropping the fraction: 1500
// becomes 1.
std::string format_log_time(const Json& milliseconds) {
  if (!milliseconds.is_number()) return cell_text(milliseconds);
  const double value = milliseconds.get<double>();
  // Out of the calendar's reach (or not a time at all): shown as answered.
  if (!std::isfinite(value) || value < 0 || value > 253402300799000.0) return cell_text(milliseconds);
  return format_utc(static_cast<int64_t>(value / 1000), "%Y-%m-%d %H:%M:%S UTC");
}

std::string execute_raw_query(std::string_view query) { return "Execute ```" + std::string(query) + "```"; }

}  // namespace morvane::toolkit::grafana
