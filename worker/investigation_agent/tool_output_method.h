// The whole result of a tool call whose stream event carried only its head:
// kept in the investigation's store of tool outputs while the worker runs,
// and read back on the interface's request, from that store or else from the
// saved conversation.
#pragma once

#include <string>
#include <string_view>

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker::investigation_agent {

//! Keeps `content` (a result's encode_line_lossy text) as the tool message
//! of `tool_call_id` in the investigation's store of tool outputs (unless
//! one is there).
void keep_whole_tool_output(std::string_view investigation_id, const std::string& tool_call_id,
                            const std::string& tool_name, std::string_view content);

struct RunState;

//! Sends the result's "response.tool_output.chunk" event; when the event
//! carries only the result's head, the whole result is kept first.
//! `content`, when given, is the result's encode_line_lossy text, which the
//! event is then written from.
void emit_tool_output_chunk(const RunState& run, const std::string& tool_call_id, const std::string& tool_name,
                            const OrderedJson& result, std::string_view content = {});

//! get_tool_output {investigation_id, tool_call_id}: {tool_call_id, result},
//! `result` the tool's whole result (parsed JSON, or the text when it is none).
//! A call whose output is found nowhere fails with "No output found for tool
//! call: " and its id.
OrderedJson get_tool_output_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker::investigation_agent
