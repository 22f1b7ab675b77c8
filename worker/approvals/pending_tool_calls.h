// What the next run of a paused investigation learns about the tool calls it
// left waiting for approval: the stored pending entries with their current
// decision and the tool results that stand for a decision.
//
// Threads: safe from any request thread (each uses its own store connection).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "worker/approvals/approval_manager.h"
#include "worker/json_encoding.h"

namespace morvane::worker::approvals {

//! Texts of the decision results.
inline constexpr const char* kApprovedMessage = "Tool execution was approved by user";
inline constexpr const char* kRejectedError = "Tool execution was rejected by user";
inline constexpr const char* kTimeoutError = "Tool execution timed out waiting for user approval";

//! [{"message": "Tool execution was approved by user", "morvane_show_error_badge": "approved"}]
OrderedJson approved_tool_result();
//! [{"error": "Tool execution was rejected by user", "morvane_show_error_badge": "rejected"}]
OrderedJson rejected_tool_result();
//! [{"error": "Tool execution timed out waiting for user approval", "morvane_show_error_badge": "timeout"}]
OrderedJson timeout_tool_result();
//! The result array of "approved", "rejected" or "timeout"; null for any
//! other status.
OrderedJson decision_tool_result(std::string_view status);
//! A decision result as the model reads it: the worker's JSON text
//! (", " and ": " separators, ASCII).
std::string tool_result_text(const OrderedJson& result);

//! (model-side tool name, arguments text)
using ToolCallSignature = std::pair<std::string, std::string>;

struct PendingToolCalls {
  //! The stored entries in stored order, each with approval_id, tool_call_id,
  //! tool_name, tool_args, status ("pending", "approved", "rejected",
  //! "timeout"), reconstructed_tool_call {id, type "function", function
  //! {name, arguments}}, tool_result (array or null), tool_result_str (text
  //! or null) and tool_result_msg ({role "tool", tool_call_id, content} or
  //! null) set; other stored members are kept.
  OrderedJson pending_tool_calls = OrderedJson::array();
  //! tool call id -> approval id.
  std::map<std::string, std::string> existing_approval_ids_map;
  //! Signature -> approval id of its first entry.
  std::map<ToolCallSignature, std::string> existing_approval_by_signature;

  //! {pending_tool_calls, existing_approval_ids_map (an object),
  //! existing_approval_by_signature (a list of {tool_name, tool_args,
  //! approval_id})}.
  OrderedJson to_json() const;
};

//! The investigation's pending entries (metadata `pending_tool_calls` of its
//! latest row) with their current statuses; an expired pending approval is
//! marked "timeout" on the way. An entry without approval_id, tool_name or
//! tool_args is skipped, one whose status cannot be read is left out, and any
//! other failure returns what was collected so far (all logged). Never throws.
PendingToolCalls get_pending_tool_calls_with_status(ApprovalManager& manager, std::string_view investigation_id,
                                                    std::optional<int64_t> account_id = std::nullopt);

struct ActiveApproval {
  std::string approval_id;
  std::string status;
};

//! The newest active approval record of the investigation whose metadata
//! names `tool_call_id`; records whose metadata does not parse are logged
//! and skipped. Throws ApprovalError when the store fails.
std::optional<ActiveApproval> find_active_approval_for_tool_call(ApprovalManager& manager,
                                                                 std::string_view investigation_id,
                                                                 std::string_view tool_call_id);

}  // namespace morvane::worker::approvals
