#include "worker/investigation_agent/tool_output_method.h"

#include <memory>
#include <utility>

#include "common/data_dir.h"
#include "common/memory.h"
#include "worker/context_compaction/tool_data_store.h"
#include "worker/investigation_agent/run_state.h"
#include "worker/investigation_agent/stream_events.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/method_failure.h"
#include "worker/params_reader.h"

namespace morvane::worker::investigation_agent {

namespace {

//! A tool message's content as the result it was made from.
OrderedJson result_of_content(OrderedJson content) {
  if (!content.is_string()) return content;
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(content.get_ref<const std::string&>());
  return parsed.is_discarded() ? content : parsed;
}

}  // namespace

void keep_whole_tool_output(std::string_view investigation_id, const std::string& tool_call_id,
                            const std::string& tool_name, std::string_view content) {
  if (investigation_id.empty() || tool_call_id.empty()) return;
  context_compaction::store_tool_record_if_absent(investigation_id, tool_call_id, [&] {
    // The content alone: a reader parses it when it asks (the result is
    // not held a second time as a value).
    OrderedJson record = OrderedJson::object();
    record["role"] = "tool";
    record["tool_call_id"] = tool_call_id;
    record["content"] = std::string(content);
    record["tool_name"] = tool_name;
    return std::make_shared<const OrderedJson>(std::move(record));
  });
}

void emit_tool_output_chunk(const RunState& run, const std::string& tool_call_id, const std::string& tool_name,
                            const OrderedJson& result, std::string_view content) {
  std::string own_content;
  if (content.empty()) {
    own_content = encode_line_lossy(result);
    content = own_content;
  }
  OrderedJson event = tool_output_chunk(tool_call_id, tool_name, result, run.investigation_id, content);
  if (event.contains("truncated")) {
    if (content.size() >= kLargeMessageBytes && run.kept_with_turn.contains(tool_call_id) &&
        !run.investigation_id.empty()) {
      // Kept with the turn already: read back from there when asked for,
      // not held a second time beside the conversation.
      context_compaction::store_tool_reference_if_absent(run.investigation_id, tool_call_id, tool_name, content,
                                                         kept_output_reader(run, tool_call_id));
    } else {
      keep_whole_tool_output(run.investigation_id, tool_call_id, tool_name, content);
    }
  }
  run.emit(event);
}

OrderedJson get_tool_output_method(WorkerContext& context, const OrderedJson& params) {
  const ParamsReader reader(params);
  const std::string investigation_id = reader.required_text("investigation_id", "Missing 'investigation_id' parameter");
  const std::string tool_call_id = reader.required_text("tool_call_id", "Missing 'tool_call_id' parameter");
  OrderedJson answer = OrderedJson::object();
  answer["tool_call_id"] = tool_call_id;
  if (const auto record = context_compaction::find_tool_record(investigation_id, tool_call_id)) {
    const auto data = record->find("data");
    answer["result"] = data != record->end() ? *data : result_of_content(record->value("content", OrderedJson()));
    return answer;
  }
  auto data_dir = resolve_app_data_dir();
  if (!data_dir) throw MethodFailure("Failed to get app data dir: " + data_dir.error());
  // Read from the stored text in one pass, keeping only the message asked
  // for; its content is parsed once and moved into the answer.
  OrderedJson message = get_db(context, *data_dir).latest_tool_message(investigation_id, tool_call_id);
  if (!message.is_object()) throw MethodFailure("No output found for tool call: " + tool_call_id);
  const auto content = message.find("content");
  answer["result"] = result_of_content(content != message.end() ? std::move(*content) : OrderedJson());
  return answer;
}

}  // namespace morvane::worker::investigation_agent
