/*
 * Turns an investigation's stored metadata pending_tool_calls into what a resumed run needs. Each
 * well-formed entry gets its current approval status and a rebuilt function-style tool call. A
 * decided entry also gets its decision result as an array, as text and as a tool message. Status
 * comes from the approval manager, which may turn an expired pending approval into timeout while
 * being read. The same pass fills two lookups, tool call id to approval id and (tool name,
 * arguments text) to approval id, which to_json flattens. find_active_approval_for_tool_call works
 * the other way, querying approval_events for the newest active record whose metadata names a tool
 * call id.
 */
#include "worker/approvals/pending_tool_calls.h"

#include <fmt/format.h>

#include "worker/logging.h"

namespace morvane::worker::approvals {

namespace {

using namespace approval_status;

// Builds a one-element array whose badge is the status constant itself; decision("error",
// kRejectedError, kRejected) gives [{"error": kRejectedError, badge: "rejected"}].
OrderedJson decision(const char* key, const char* text, const char* badge) {
  OrderedJson item = OrderedJson::object();
  item[key] = text;
  item["morvane_show_error_badge"] = badge;
  return OrderedJson::array({std::move(item)});
}

//! A member that must be non-empty text; empty when it is not.
std::string text_member(const OrderedJson& entry, const char* key) {
  // A missing member, a non-string one such as a number, and a stored empty string all come back
  // as the same empty text, which the caller reads as absent.
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

//! The arguments as text: stored text as it is, a stored object or list as
//! its JSON text.
std::string arguments_text(const OrderedJson& entry) {
  // An empty object or list, a number, a boolean or null all give empty text, so the caller skips
  // such an entry as having no arguments.
  const auto found = entry.find("tool_args");
  if (found == entry.end()) return {};
  if (found->is_string()) return found->get<std::string>();
  if ((found->is_object() || found->is_array()) && !found->empty()) return tool_result_text(*found);
  return {};
}

//! The looked-up status of one entry: the active record's, with an expired
//! pending one turned into "timeout"; "pending" when there is no record.
std::string current_status(ApprovalManager& manager, const std::string& approval_id,
                           std::optional<int64_t> account_id) {
  // A missing record reads as pending, so an entry whose record is gone is reported as still
  // waiting. check_and_handle_timeout is asked only while the record is pending, and an empty
  // answer keeps pending.
  auto status = manager.get_approval_status(approval_id, account_id);
  if (!status) return kPending;
  if (*status == kPending) return manager.check_and_handle_timeout(approval_id, account_id).value_or(kPending);
  return *status;
}

}  // namespace

OrderedJson approved_tool_result() { return decision("message", kApprovedMessage, kApproved); }
OrderedJson rejected_tool_result() { return decision("error", kRejectedError, kRejected); }
OrderedJson timeout_tool_result() { return decision("error", kTimeoutError, kTimeout); }

// Any other text, pending included, gives null, which the caller stores as a null tool_result.
OrderedJson decision_tool_result(std::string_view status) {
  if (status == kApproved) return approved_tool_result();
  if (status == kRejected) return rejected_tool_result();
  if (status == kTimeout) return timeout_tool_result();
  return nullptr;
}

std::string tool_result_text(const OrderedJson& result) { return encode_line_lossy(result); }

// The signature map becomes a list because its key is a pair. Items come out in std::map order,
// sorted by tool name then arguments text, not in stored order.
OrderedJson PendingToolCalls::to_json() const {
  OrderedJson ids = OrderedJson::object();
  for (const auto& [tool_call_id, approval_id] : existing_approval_ids_map) ids[tool_call_id] = approval_id;
  OrderedJson signatures = OrderedJson::array();
  for (const auto& [signature, approval_id] : existing_approval_by_signature) {
    OrderedJson item = OrderedJson::object();
    item["tool_name"] = signature.first;
    item["tool_args"] = signature.second;
    item["approval_id"] = approval_id;
    signatures.push_back(std::move(item));
  }
  OrderedJson result = OrderedJson::object();
  result["pending_tool_calls"] = pending_tool_calls;
  result["existing_approval_ids_map"] = std::move(ids);
  result["existing_approval_by_signature"] = std::move(signatures);
  return result;
}

PendingToolCalls get_pending_tool_calls_with_status(ApprovalManager& manager, std::string_view investigation_id,
                                                    std::optional<int64_t> account_id) {
  PendingToolCalls collected;
  // An empty id returns the empty collection without touching the store or logging.
  if (investigation_id.empty()) return collected;
  Logger& log = manager.log();
  try {
    // Only the metadata is read here: the bounded record leaves the stored
    // conversation, its results of megabytes, where it lies.
    const OrderedJson record = manager.db().get_investigation(std::string(investigation_id), ToolResults::bounded);
    if (!record.is_object()) return collected;
    const auto metadata = record.find("metadata");
    if (metadata == record.end() || !metadata->is_object()) return collected;
    const auto stored = metadata->find("pending_tool_calls");
    if (stored == metadata->end() || !stored->is_array() || stored->empty()) return collected;

    for (const OrderedJson& entry : *stored) {
      if (!entry.is_object()) {
        log.warning("⚠️ [PENDING] Skipping pending tool call that is not an object");
        continue;
      }
      const std::string approval_id = text_member(entry, "approval_id");
      const std::string tool_name = text_member(entry, "tool_name");
      const std::string tool_args = arguments_text(entry);
      // The rebuilt call needs a name and arguments, and the status lookup needs the id. An entry
      // lacking any of them is dropped, not repaired.
      if (approval_id.empty() || tool_name.empty() || tool_args.empty()) {
        log.warning(fmt::format("⚠️ [PENDING] Skipping pending tool call with missing fields: approval_id={}, "
                                "tool_name={}, tool_args present={}",
                                approval_id, tool_name, !tool_args.empty()));
        continue;
      }
      const std::string tool_call_id = text_member(entry, "tool_call_id");
      // For a repeated tool call id, the later entry overwrites the map value. emplace on the
      // signature map keeps the first approval id instead.
      if (!tool_call_id.empty()) collected.existing_approval_ids_map[tool_call_id] = approval_id;
      collected.existing_approval_by_signature.emplace(ToolCallSignature{tool_name, tool_args}, approval_id);

      std::string status;
      // A failed lookup drops only this entry from pending_tool_calls; its ids are already in both
      // lookups above.
      try {
        status = current_status(manager, approval_id, account_id);
      } catch (const std::exception& error) {
        log.error(fmt::format("❌ [PENDING] Error checking status of approval {}: {}", approval_id, error.what()));
        continue;
      }

      OrderedJson call = OrderedJson::object();
      call["id"] = tool_call_id.empty() ? OrderedJson(nullptr) : OrderedJson(tool_call_id);
      call["type"] = "function";
      call["function"] = OrderedJson::object();
      call["function"]["name"] = tool_name;
      call["function"]["arguments"] = tool_args;

      OrderedJson result = nullptr;
      OrderedJson result_text = nullptr;
      OrderedJson result_message = nullptr;
      // Approved gets a result but no message. Rejected and timeout also get a tool-role message
      // whose content is the result text and whose tool_call_id is the call id, null when the
      // entry had none.
      if (status == kApproved || status == kRejected || status == kTimeout) {
        result = decision_tool_result(status);
        result_text = tool_result_text(result);
        if (status != kApproved) {
          result_message = OrderedJson::object();
          result_message["role"] = "tool";
          result_message["tool_call_id"] = call["id"];
          result_message["content"] = result_text;
        }
      } else if (status != kPending) {
        log.warning(fmt::format("⚠️ [PENDING] Approval {} has an unknown status {}", approval_id, status));
      }

      // Copies the stored entry so unknown members survive, then overwrites the normalised ones.
      // tool_args is written back as text even when it was stored as an object.
      OrderedJson item = entry;
      item["approval_id"] = approval_id;
      item["tool_call_id"] = call["id"];
      item["tool_name"] = tool_name;
      item["tool_args"] = tool_args;
      item["status"] = status;
      item["reconstructed_tool_call"] = std::move(call);
      item["tool_result"] = std::move(result);
      item["tool_result_str"] = std::move(result_text);
      item["tool_result_msg"] = std::move(result_message);
      collected.pending_tool_calls.push_back(std::move(item));
    }
    log.info(fmt::format("📋 [PENDING] {} pending tool call(s) for investigation {}",
                         collected.pending_tool_calls.size(), investigation_id));
  } catch (const std::exception& error) {
    log.warning(fmt::format("⚠️ [PENDING] Failed to read pending tool calls of investigation {}: {}",
                            investigation_id, error.what()));
  }
  return collected;
}

std::optional<ActiveApproval> find_active_approval_for_tool_call(ApprovalManager& manager,
                                                                 std::string_view investigation_id,
                                                                 std::string_view tool_call_id) {
  try {
    // Newest first, with rowid breaking ties of equal created_at, so the first metadata match is
    // the most recent active record.
    auto rows = manager.db().connection().prepare(
        "SELECT approval_id, status, metadata FROM approval_events WHERE investigation_id = ? AND is_active = 1 "
        "ORDER BY created_at DESC, rowid DESC");
    rows.bind(1, investigation_id);
    while (rows.step()) {
      const auto text = rows.optional_text(2);
      // A NULL metadata column is skipped silently, while text that does not parse to an object is
      // logged and skipped.
      if (!text) continue;
      const OrderedJson metadata = parse_json_or_discarded<OrderedJson>(*text);
      if (metadata.is_discarded() || !metadata.is_object()) {
        manager.log().warning(
            fmt::format("⚠️ [RESUME] Skipping approval {} whose metadata cannot be read", rows.text(0)));
        continue;
      }
      const auto named = metadata.find("tool_call_id");
      if (named != metadata.end() && named->is_string() && named->get_ref<const std::string&>() == tool_call_id) {
        return ActiveApproval{rows.text(0), rows.text(1)};
      }
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    // Store and statement failures are rethrown as ApprovalError naming the tool call; a bad row
    // alone never throws.
    throw ApprovalError(fmt::format("Error finding the approval of tool call {}: {}", tool_call_id, error.what()));
  }
}

}  // namespace morvane::worker::approvals
