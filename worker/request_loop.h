// The worker's request loop: one line of standard input per request, each
// answered on a request thread of its own (threads are kept and reused) or,
// for quick ones, on the reading thread; replies written in order of
// completion.
#pragma once

#include <string>
#include <string_view>

#include "worker/dispatcher.h"
#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane {
class Logger;
}  // namespace morvane

namespace morvane::worker {

//! `text` without white space at either end.
std::string_view strip_line(std::string_view text);

//! Encodes a reply ({id, ok, result} or {id, ok, error, trace}) as one
//! protocol line without its "\n". A reply that cannot be encoded (text that
//! is not UTF-8, say) becomes a failure reply carrying the same id, whose
//! error names the encoding failure; that failure is logged. Never throws.
std::string encode_reply(const OrderedJson& reply, std::string_view method, Logger& log);

//! Answers one stripped request line: parses it, runs the dispatcher and
//! encodes the reply (see encode_reply), logging each step under
//! `thread_name`. Never throws.
std::string answer_request(std::string_view line, const Dispatcher& dispatcher, Logger& log,
                           std::string_view thread_name);

//! The body of one request's thread: answers `line` and writes the reply
//! through the context's writer. Never throws; a failure that leaves no
//! reply to write is logged.
void process_request(const std::string& line, WorkerContext& context, const Dispatcher& dispatcher,
                     const std::string& thread_name);

//! Reads request lines from `input_fd` until end of input. Each line is
//! stripped; a blank line is skipped. A short line is parsed on the reading
//! thread, and answered there when it cannot be parsed or answers at once
//! (see answers_at_once), its reply written by that thread and its log lines
//! handed over together; any other request goes to a request thread (an idle
//! one, else a new one). Returns at end of input (threads still running are
//! left to the caller to abandon); throws std::system_error when reading fails.
void serve_requests(int input_fd, WorkerContext& context, const Dispatcher& dispatcher);

//! Waits until no request runs or waits on a request thread. For a caller of
//! serve_requests that goes on after it and ends without ending the process
//! at once (a test): the requests' context and dispatcher, and whatever the
//! process's end destroys, must outlive every request thread's use of them.
void wait_for_requests();

}  // namespace morvane::worker
