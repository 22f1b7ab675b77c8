// The answers of Grafana's /api/ds/query: data frames per reference id, read
// into time series (grouped by their labels), tables, stat and gauge values,
// and Loki log lines. Malformed members are skipped, never trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/framework/task_results.h"

namespace morvane::toolkit::grafana {

//! What a reference id stands for.
struct PanelRef {
  std::string panel_id;
  std::string title;
  std::string panel_type;
  std::string original_expr;
};

//! Reference ids in the order their queries were sent.
using PanelRefs = std::vector<std::pair<std::string, PanelRef>>;

//! One panel's result before it becomes a PlaybookTaskResult.
struct PanelResult {
  bool is_table = false;
  std::string metric_name;
  std::string metric_expression;
  std::vector<Series> series;
  TableSpec table;
};

//! The results of every reference id of `answer` that `refs` knows, in the
//! order of `refs`. A panel whose frames give nothing adds none.
std::vector<PanelResult> parse_frames(const Json& answer, const PanelRefs& refs);

//! A stat or gauge value: a fraction with two decimals, trailing zeros and
//! point removed ("12.5", "3"); a whole number unchanged; text as is.
std::string format_stat_value(const Json& value);

//! A frame value as a table cell: text as is, null empty, others as JSON.
std::string cell_text(const Json& value);

//! One log line from a Loki frame.
struct LokiEntry {
  Json timestamp;
  std::string line;
  Json labels;  //!< object
  std::string ts_ns;
  std::string id;
};

//! One log line of a Loki frame, read in place: its time and line, and its
//! labels (an object), tsNs and id when the frame has them.
struct LokiEntryView {
  const Json& timestamp;
  const Json& line;
  const Json* labels;
  const Json* ts_ns;
  const Json* id;
};

//! Calls `visit` for every log line of every frame whose fields include
//! `Time` and `Line`, in order, without copying any.
void for_each_loki_entry(const Json& answer, const std::function<void(const LokiEntryView&)>& visit);

//! JSON values written one after another as compact text, in pieces of
//! about a megabyte; read back once, in order, each piece let go as soon as
//! its values are read.
class JsonValueRun {
 public:
  //! The text to write the next value to; end_value() closes it.
  std::string& begin_value();
  void end_value();
  std::size_t size() const { return size_; }
  //! The next value not read yet (there must be one); valid until the next
  //! call.
  std::string_view next();

 private:
  struct Piece {
    std::string text;
    std::vector<uint32_t> ends;
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::size_t read_piece_ = 0;
  std::size_t read_value_ = 0;
};

//! The log lines of a /api/ds/query answer, read while its text is parsed:
//! no tree of the answer is built, only the value columns of the frames
//! (those a log line is made of) as compact text, and what
//! query_answer_failure looks at.
class LokiFrames {
 public:
  //! What query_answer_failure says of the answer read.
  const std::optional<std::string>& failure() const { return failure_; }
  //! Calls `visit` for every log line, in the order of for_each_loki_entry;
  //! each column's text goes as its lines are seen, so what is made of the
  //! lines grows as the answer shrinks. Reads the lines once.
  void take_entries(const std::function<void(const LokiEntryView&)>& visit);

  struct Frame {
    bool well_formed = false;  //!< an object with schema.fields and data.values
    bool schema = false, data = false, fields = false, values = false;
    bool fields_read = false;
    std::vector<std::string> names;                   //!< each field's name, "" when it has none
    std::vector<std::optional<JsonValueRun>> columns;  //!< none: not an array, or not kept
  };
  struct Result {
    bool object = false;
    bool frames = false;  //!< its frames member is an array
    std::optional<std::string> error;
    std::optional<int64_t> status;
    std::vector<Frame> frame_list;
  };

 private:
  friend morvane::Result<LokiFrames> read_loki_frames(std::string_view, std::string_view, std::string_view);
  std::map<std::string, Result> results_;
  std::optional<std::string> failure_;
};

//! Reads `text`, a /api/ds/query answer, as LokiFrames, its failure that of
//! query_answer_failure(answer, ref_id, kind). Fails as http::parse_json
//! does when the text is not JSON or is nested too deeply.
morvane::Result<LokiFrames> read_loki_frames(std::string_view text, std::string_view ref_id = "A",
                                             std::string_view kind = "");

//! The entries of every frame whose fields include `Time` and `Line`.
std::vector<LokiEntry> parse_loki_frames(const Json& answer);

//! Why a /api/ds/query answer is not the data source's result for
//! reference `ref_id`: the error the data source reported there (with its
//! status when given), or an answer without that reference's list of frames.
//! Nothing for the data source's own result, empty or not. `kind` names the
//! data source ("Loki"; empty: any).
std::optional<std::string> query_answer_failure(const Json& answer, std::string_view ref_id = "A",
                                                std::string_view kind = "");

//! The errors the data sources reported inside an answer, by reference id
//! ("A: parse error; B: ..."), empty when none did.
std::string reported_errors(const Json& answer);

//! Epoch milliseconds as "%Y-%m-%d %H:%M:%S UTC", or the raw value as text
//! when it is no number.
std::string format_log_time(const Json& milliseconds);

//! "Execute ```QUERY```".
std::string execute_raw_query(std::string_view query);

}  // namespace morvane::toolkit::grafana
