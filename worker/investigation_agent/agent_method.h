// The worker method "investigation_agent_stream": checks the request, runs
// the agent and sends each frame to the shell as an "investigation_chunk"
// notification as soon as it is produced.
#pragma once

#include <string>
#include <string_view>

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! The notification line (without its line feed) that carries `frame`:
//! {"method": "investigation_chunk", "params": {"chunk": frame,
//! "investigation_id": the id's JSON text as given}}, written as encode_line
//! writes that object but straight from the texts. Throws EncodingError when
//! `frame` is not UTF-8.
std::string chunk_notification(std::string_view frame, std::string_view investigation_id_json);

//! As chunk_notification, appended to `out`.
void append_chunk_notification(std::string& out, std::string_view frame, std::string_view investigation_id_json);

//! {chunks: every frame in order, investigation_id: as given, null when none}
OrderedJson investigation_agent_stream_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker
