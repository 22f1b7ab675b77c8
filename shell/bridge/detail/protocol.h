// The wire between the shell and the worker: one JSON object per line, each
// ended by a line feed, over the worker's standard input and output.
//
//   shell -> worker  {"id":"7","method":"ping","params":{}}
//   worker -> shell  {"id": "7", "ok": true, "result": ...}
//                    {"id": "7", "ok": false, "error": "...", "trace": "..."}
//                    {"method": "investigation_chunk", "params": {...}}
//
// Anything else the worker writes on its standard output is not protocol and
// is dropped. Its standard error carries log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace shell::bridge::detail {

using morvane::Json;

//! The request line, compact, members in the order id, method, params, without
//! its line feed. Fails with the encoder's text when a string in `method` or
//! `params` is not valid UTF-8.
morvane::Result<std::string> encode_request(const std::string& id, const std::string& method, const Json& params);

enum class LineKind {
  Reply,         // has `id` or `ok` (a `method` beside an `id` does not make it a notification)
  Notification,  // has `method` and no `id`
  Other,         // any other JSON value: dropped
};

//! One line of the worker's standard output, parsed.
struct WorkerLine {
  LineKind kind;
  Json value;
  //! A member of the top-level object was given more than once (the value
  //! keeps the last one).
  bool repeated_member = false;
};

//! Parses a trimmed line; std::nullopt when it is not one JSON value alone.
std::optional<WorkerLine> parse_worker_line(std::string_view line);

//! A reply as the waiting request receives it.
struct Reply {
  std::string id;
  //! `result` (null when absent) for ok true; {"error": error or
  //! "Unknown error"} for ok false.
  Json value;
};

//! Reads a reply strictly: `id` text and `ok` boolean required, `error` text
//! or null when present, no member given twice; other members are ignored.
//! std::nullopt when the line is not such a reply. The result is moved out
//! of `line`, not copied.
std::optional<Reply> read_reply(WorkerLine line);

//! The payload of the "investigation-chunk" event for a notification, or
//! std::nullopt for any other notification.
std::optional<Json> investigation_chunk_payload(const WorkerLine& line);

//! An "investigation_chunk" notification in the very form the worker writes
//! it, {"method": "investigation_chunk", "params": {"chunk": <string>,
//! "investigation_id": <string or null>}}, read without building a tree.
struct ChunkNotification {
  //! The `chunk` string's JSON text without its quotes.
  std::string_view chunk_text;
  //! The `investigation_id` value's JSON text.
  std::string_view id_json;
};

//! The notification that a trimmed line holds when it has exactly that form
//! and a JSON reader would accept it; std::nullopt for anything else, which
//! parse_worker_line then reads. Both ways give the same event payload.
std::optional<ChunkNotification> read_chunk_notification(std::string_view line);

//! The "investigation-chunk" payload as JSON text: {"chunk": <chunk_text in
//! quotes>, "investigation_id": <id_json>}. `chunk_text` may join the texts
//! of several notifications' chunks: the payload then carries their frames
//! in order, in one string.
std::string chunk_payload_json(std::string_view chunk_text, std::string_view id_json);

//! Whether a chunk's text (as in ChunkNotification) begins with the frame
//! that ends a run, "response.done": the interface reads nothing after that
//! frame in a chunk.
bool chunk_ends_run(std::string_view chunk_text);

//! The "bridge-log" event's payload: {level, message, source} in that order.
Json bridge_log_payload(std::string_view level, std::string_view message, std::string_view source);

//! The level of a worker log line: "error" when it contains ERROR, Traceback
//! or Exception; else "warn" when it contains WARNING or WARN; else "info".
//! Case-sensitive.
std::string_view log_level_of(std::string_view line);

//! `bytes` as UTF-8 text: each ill-formed sequence (its maximal subpart)
//! becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

//! `text` without Unicode white space at either end. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace shell::bridge::detail
