/*
 * Answers every get_previous_tool_data read with a not-found error and a hint naming the
 * investigation, whatever tool call id or query is given.
 */
#include "worker/context_compaction/context_compaction.h"

namespace morvane::worker::context_compaction {

OrderedJson get_tool_data_with_grep(std::string_view investigation_id, std::string_view, const ToolDataQuery&) {
  OrderedJson answer;
  answer["error"] = "No data found for investigation_id: " + std::string(investigation_id);
  answer["hint"] = "No tool results have been stored for this investigation yet.";
  return answer;
}

}  // namespace morvane::worker::context_compaction
