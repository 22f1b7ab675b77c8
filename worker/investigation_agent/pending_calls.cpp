// The agent's handling of tool calls that waited for the user's decision:
// running approved ones, answering rejected and timed-out ones, and pausing
// the run on calls that need a decision.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "worker/approvals/approval_manager.h"
#include "worker/approvals/pending_tool_calls.h"
#include "worker/investigation_agent/run_state.h"
#include "worker/investigation_agent/stream_events.h"
#include "worker/investigation_agent/tool_output_method.h"
#include "worker/investigation_agent/tool_results.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::investigation_agent {

namespace {

//! Removes the entries carrying `approval_id` from a metadata list; answers
//! how many went.
size_t remove_entries(OrderedJson& metadata, std::string_view list, const std::string& approval_id) {
  if (!metadata.is_object() || !metadata.contains(list) || !metadata[list].is_array()) return 0;
  OrderedJson kept = OrderedJson::array();
  size_t removed = 0;
  for (const auto& entry : metadata[list]) {
    if (member_text(entry, "approval_id") == approval_id) {
      ++removed;
    } else {
      kept.push_back(entry);
    }
  }
  metadata[list] = std::move(kept);
  return removed;
}

//! The arguments the user approved, as the approval record holds them. The
//! pending entry lives in the investigation's metadata, which other callers
//! can write, so the call runs only when both agree.
std::optional<std::string> approved_arguments(RunState& run, const OrderedJson& entry) {
  const auto record = run.approvals.get_active_approval(member_text(entry, "approval_id"));
  if (!record || !record->metadata.is_object()) return std::nullopt;
  const OrderedJson& stored = record->metadata;
  const std::string arguments = member_text(stored, "tool_args");
  if (record->status != approvals::approval_status::kApproved || arguments != member_text(entry, "tool_args") ||
      member_text(stored, "tool_call_id") != member_text(entry, "tool_call_id") ||
      member_text(stored, "tool_name") != member_text(entry, "tool_name")) {
    return std::nullopt;
  }
  return arguments;
}

OrderedJson failure_result(const std::string& error, const std::string& tool_name) {
  OrderedJson result = OrderedJson::object();
  result["success"] = false;
  result["error"] = error;
  result["tool_name"] = tool_name;
  return result;
}

bool asks_for_call(const OrderedJson& conversation, const std::string& call_id) {
  for (const auto& message : conversation) {
    if (!message.is_object() || member_text(message, "role") != "assistant" || !message.contains("tool_calls") ||
        !message["tool_calls"].is_array()) {
      continue;
    }
    for (const auto& call : message["tool_calls"]) {
      if (call.is_object() && id_text(call.value("id", OrderedJson())) == call_id) return true;
    }
  }
  return false;
}

bool answers_call(const OrderedJson& conversation, const std::string& call_id) {
  return std::any_of(conversation.begin(), conversation.end(), [&](const OrderedJson& message) {
    return message.is_object() && member_text(message, "role") == "tool" &&
           id_text(message.value("tool_call_id", OrderedJson())) == call_id;
  });
}

//! Runs one approved call, announcing it before "investigation.started";
//! answers its result message, none when it already ran.
std::optional<OrderedJson> run_approved_call(RunState& run, const OrderedJson& entry, size_t position) {
  tools::ToolCall call = tools::ToolCall::from_record(entry);
  const std::string& call_id = call.id;
  const std::string& name = call.name;
  const std::string approval_id = member_text(entry, "approval_id");

  // The call's start is stored with the claim: a worker that dies while it
  // runs leaves it told as run with an unknown outcome, never asked again.
  const bool claimed = run.approvals.claim_approved_execution(
      run.investigation_id, approval_id, [&] { run.store.start_tool_call(run.record_id, call_id, name, "approved"); });
  if (!claimed) {
    run.log.info(fmt::format("⏭️ [RESUME] Approved tool call {} already ran (approval_id={})", call_id,
                                  approval_id));
    // A worker that stopped while it ran, before its start was kept with
    // the claim, left it unanswered: it is told so, once.
    if (!asks_for_call(run.conversation, call_id) || answers_call(run.conversation, call_id)) return std::nullopt;
  }

  // The approved text is the entry's own (approved_arguments checks it); on
  // this path arguments that are not an object run as an empty one. The
  // stored text is checked again as any call is (ToolCall): a refused call
  // is answered with its refusal, however it was approved.
  const auto arguments = approved_arguments(run, entry);
  if (!call.arguments && !call.refusal) call.arguments = OrderedJson::object();
  const std::string shown = call.arguments ? indented_text(*call.arguments) : call.arguments_text;
  const std::string item_id = fmt::format("fc_{}_approved_{}", name, position + 1);
  const int output_index = static_cast<int>(position) + 1;
  run.emit(tool_call_added(item_id, output_index, call_id, name));
  run.emit(arguments_delta(item_id, output_index, shown));
  run.emit(arguments_done(item_id, output_index, shown));

  OrderedJson result;
  if (!claimed) {
    result = failure_result(kOutcomeUnknownNote, name);
    result["outcome_unknown"] = true;
  } else if (call.refusal) {
    run.log.error(fmt::format("❌ [RESUME] Approved tool call {} refused: {}", call_id, *call.refusal));
    result = tools::execute_tool(call, run.request.credentials);
  } else if (!arguments) {
    run.log.error(fmt::format("❌ [RESUME] Approved tool call {} does not match its approval record", call_id));
    result = failure_result("The approved tool call does not match its approval record, so it was not run", name);
  } else {
    run.log.info(fmt::format("🔧 [RESUME] Executing approved tool call {} ({})", call_id, name));
    call.approved = true;
    result = tools::execute_tool(call, run.request.credentials);
  }
  run.redactor.redact_result(result);
  std::string content = call_result_line(run, call, result);
  if (claimed) keep_tool_output(run, call_id, content);
  emit_tool_output_chunk(run, call_id, name, result, content);
  result = OrderedJson();
  run.emit(tool_output_done(call_id, name));

  OrderedJson message = OrderedJson::object();
  message["role"] = "tool";
  message["tool_call_id"] = call_id;
  message["content"] = std::move(content);
  message["morvane_show_error_badge"] = "approved";
  return message;
}

//! The replayed time-out as a call with its result. A call the conversation
//! already holds was answered in the resume step and is left as it is;
//! otherwise the pair goes before the model's message of this turn (the last
//! one), whose own calls are answered after it.
void replay_in_conversation(OrderedJson& conversation, const OrderedJson& call, const OrderedJson& entry) {
  if (asks_for_call(conversation, id_text(call.value("id", OrderedJson())))) return;
  OrderedJson pair = OrderedJson::array();
  OrderedJson assistant = OrderedJson::object();
  assistant["role"] = "assistant";
  assistant["tool_calls"] = OrderedJson::array({call});
  pair.push_back(std::move(assistant));
  if (entry.contains("tool_result_msg") && entry["tool_result_msg"].is_object()) {
    pair.push_back(entry["tool_result_msg"]);
  }
  auto at = conversation.end();
  if (!conversation.empty() && member_text(conversation.back(), "role") == "assistant") at = std::prev(at);
  conversation.insert(at, pair.begin(), pair.end());
}

OrderedJson rejected_result_message(const std::string& call_id) {
  OrderedJson message = OrderedJson::object();
  message["role"] = "tool";
  message["tool_call_id"] = call_id;
  message["content"] = approvals::tool_result_text(approvals::rejected_tool_result());
  return message;
}

void find_rejected_orphans(RunState& run) {
  for (const auto& orphan : unanswered_tool_call_ids(run.conversation)) {
    try {
      std::optional<std::string> approval_id;
      if (auto mapped = run.approval_by_call.find(orphan); mapped != run.approval_by_call.end()) {
        approval_id = mapped->second;
      } else if (auto found = approvals::find_active_approval_for_tool_call(run.approvals, run.investigation_id,
                                                                              orphan)) {
        approval_id = found->approval_id;
      }
      if (!approval_id) {
        run.log.warning(fmt::format("⚠️ [RESUME] No approval found for unanswered tool call {}", orphan));
        continue;
      }
      const auto status = run.approvals.get_approval_status(*approval_id, run.account_id);
      if (status == "rejected") {
        run.results_to_insert.push_back(rejected_result_message(orphan));
      } else {
        run.log.info(fmt::format("[RESUME] Unanswered tool call {} has approval status {}", orphan,
                                      status.value_or("None")));
      }
    } catch (const std::exception& error) {
      run.log.warning(fmt::format("⚠️ [RESUME] Failed to check unanswered tool call {}: {}", orphan,
                                       error.what()));
    }
  }
}

constexpr const char* kNoLongerAwaited = "that decision is no longer awaited";

//! The names of the calls a held call waits for, as its texts give them.
std::string waited_names(const OrderedJson& waits_for) {
  std::vector<std::string> names;
  if (waits_for.is_array()) {
    for (const auto& decision : waits_for) {
      std::string name = member_text(decision, "tool_name");
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return "another call";
  std::string text;
  for (size_t index = 0; index < names.size(); ++index) {
    if (index > 0) text += index + 1 == names.size() ? " and " : ", ";
    text += names[index];
  }
  return text;
}

//! The answer of a held call that is not run, `why` telling how its wait ended.
OrderedJson not_run_result(const OrderedJson& entry, const std::string& tool_name, const std::string& why) {
  return failure_result(fmt::format("This tool call was not run: it waited for the decision on {} in the same turn, "
                                    "and {}. Ask for it again if it is still needed.",
                                    waited_names(entry.value("waits_for", OrderedJson::array())), why),
                        tool_name);
}

//! What became of the decisions a held call waits for.
struct HeldOutcome {
  enum class Kind { waiting, approved, not_run } kind;
  std::string why;  //!< for not_run: how the wait ended
};

HeldOutcome held_outcome(const RunState& run, const OrderedJson& entry) {
  const OrderedJson waits_for = entry.value("waits_for", OrderedJson::array());
  if (!waits_for.is_array() || waits_for.empty()) {
    return {HeldOutcome::Kind::not_run, "no decision could be asked for"};
  }
  bool approved = true;
  std::string why;
  for (const auto& decision : waits_for) {
    const std::string approval_id = member_text(decision, "approval_id");
    std::string status = "gone";
    for (const auto& pending : run.pending_entries) {
      if (!approval_id.empty() && member_text(pending, "approval_id") == approval_id) {
        status = member_text(pending, "status");
        break;
      }
    }
    if (status == "pending") return {HeldOutcome::Kind::waiting, {}};
    if (status == "approved") continue;
    approved = false;
    if (why.empty()) {
      if (status == "rejected") {
        why = "the user rejected that call";
      } else if (status == "timeout") {
        why = "the wait for that decision timed out";
      } else {
        why = kNoLongerAwaited;
      }
    }
  }
  return approved ? HeldOutcome{HeldOutcome::Kind::approved, {}} : HeldOutcome{HeldOutcome::Kind::not_run, why};
}

//! Settles the held calls whose decisions are made: after approvals the
//! call is judged again and runs (or asks, which a held call cannot: it is
//! then told as not run); otherwise it is told as not run. Each is
//! announced and answered before "investigation.started", as approved
//! calls are; calls still waiting stay held.
void settle_held_calls(RunState& run, size_t announced, std::vector<OrderedJson>& placed) {
  OrderedJson still_held = OrderedJson::array();
  size_t position = announced;
  for (const auto& entry : run.held_entries) {
    if (!entry.is_object()) continue;
    const HeldOutcome outcome = held_outcome(run, entry);
    if (outcome.kind == HeldOutcome::Kind::waiting) {
      still_held.push_back(entry);
      continue;
    }
    tools::ToolCall call = tools::ToolCall::from_record(entry);
    // The entry lives in metadata that other callers can write: only a call
    // the conversation asked for is settled, and it is judged again below.
    if (call.id.empty() || !asks_for_call(run.conversation, call.id)) {
      run.log.warning(fmt::format("⚠️ [RESUME] Held tool call {} is not in the conversation; dropped", call.id));
      continue;
    }
    if (const std::string refusal = member_text(entry, "refusal"); !refusal.empty() && !call.refusal) {
      call.refuse(refusal);
    }
    const std::string item_id = fmt::format("fc_{}_held_{}", call.name, position + 1);
    const int output_index = static_cast<int>(position) + 1;
    ++position;
    const std::string shown = call.arguments ? indented_text(*call.arguments) : call.arguments_text;
    run.emit(tool_call_added(item_id, output_index, call.id, call.name));
    run.emit(arguments_delta(item_id, output_index, shown));
    run.emit(arguments_done(item_id, output_index, shown));

    OrderedJson result;
    if (outcome.kind == HeldOutcome::Kind::not_run) {
      run.log.info(fmt::format("⏭️ [RESUME] Held tool call {} not run: {}", call.id, outcome.why));
      result = not_run_result(entry, call.name, outcome.why);
    } else if (gate_call(call)) {
      run.log.warning(fmt::format("⚠️ [RESUME] Held tool call {} now needs approval of its own; not run", call.id));
      result = failure_result("This tool call was not run: judged again when the decision came, it needs approval of "
                              "its own. Ask for it again to be asked.",
                              call.name);
    } else {
      run.log.info(fmt::format("🔧 [RESUME] Running held tool call {} ({})", call.id, call.name));
      run.emit(tool_output_added(call.id, call.name));
      keep_tool_start(run, call.id, call.name);
      result = turn_call_result(run, call);
    }
    std::string content = call_result_line(run, call, result);
    keep_tool_output(run, call.id, content);
    emit_tool_output_chunk(run, call.id, call.name, result, content);
    run.emit(tool_output_done(call.id, call.name));

    OrderedJson message = OrderedJson::object();
    message["role"] = "tool";
    message["tool_call_id"] = call.id;
    message["content"] = std::move(content);
    placed.push_back(std::move(message));
  }
  run.held_entries = std::move(still_held);
}

}  // namespace

//! Keeps a call's result with the run's turn before the interface is shown
//! it; a failure to keep it is logged and the run goes on.
void keep_tool_output(RunState& run, const std::string& call_id, const std::string& content) {
  try {
    run.store.store_tool_output(run.record_id, call_id, content);
    run.kept_with_turn.insert(call_id);
  } catch (const std::exception& error) {
    run.log.warning(fmt::format("⚠️ [SAVE] Could not keep the result of tool call {}: {}", call_id, error.what()));
  }
}

std::function<std::optional<std::string>()> kept_output_reader(const RunState& run, const std::string& call_id) {
  return [store = &run.store, record_id = run.record_id, investigation_id = run.investigation_id, call_id] {
    return store->kept_tool_output(record_id, investigation_id, call_id);
  };
}

//! Records that a call starts; a failure to record it is logged and the run
//! goes on.
void keep_tool_start(RunState& run, const std::string& call_id, const std::string& name) {
  try {
    run.store.start_tool_call(run.record_id, call_id, name);
  } catch (const std::exception& error) {
    run.log.warning(fmt::format("⚠️ [SAVE] Could not record the start of tool call {}: {}", call_id, error.what()));
  }
}

std::string held_call_text(const OrderedJson& waits_for) {
  return "Not run yet: it waits for your decision on " + waited_names(waits_for) +
         " in the same turn. It runs once that is approved, and is not run otherwise.";
}

void set_aside_held_calls(RunState& run, const std::set<std::string>& awaited) {
  OrderedJson still_held = OrderedJson::array();
  std::vector<OrderedJson> answers;
  for (const auto& entry : run.held_entries) {
    if (!entry.is_object()) continue;
    const OrderedJson waits_for = entry.value("waits_for", OrderedJson::array());
    bool waits = false;
    for (const auto& decision : waits_for.is_array() ? waits_for : OrderedJson::array()) {
      waits = waits || awaited.contains(member_text(decision, "approval_id"));
    }
    if (waits) {
      still_held.push_back(entry);
      continue;
    }
    const std::string call_id = member_text(entry, "tool_call_id");
    run.log.info(fmt::format("⏭️ Held tool call {} not run: {}", call_id, kNoLongerAwaited));
    OrderedJson message = OrderedJson::object();
    message["role"] = "tool";
    message["tool_call_id"] = call_id;
    message["content"] = encode_line_lossy(not_run_result(entry, member_text(entry, "tool_name"), kNoLongerAwaited));
    if (asks_for_call(run.conversation, call_id)) answers.push_back(std::move(message));
  }
  run.held_entries = std::move(still_held);
  insert_tool_result_messages(run.log, run.conversation, answers);
}

void resume_pending_calls(RunState& run) {
  std::vector<OrderedJson> approved;
  const size_t count = run.pending_entries.size();
  for (size_t index = 0; index < count; ++index) {
    const OrderedJson& entry = run.pending_entries[index];
    const std::string status = member_text(entry, "status");
    const std::string call_id = member_text(entry, "tool_call_id");
    run.log.info(fmt::format("🔍 [RESUME] Processing pending tool call {}/{}: {} ({}), status={}", index + 1,
                                  count, member_text(entry, "tool_name"), call_id, status));
    if (status == "rejected" || status == "timeout") {
      if (entry.contains("tool_result_msg") && entry["tool_result_msg"].is_object()) {
        run.results_to_insert.push_back(entry["tool_result_msg"]);
      }
    } else if (status == "pending") {
      run.log.info(fmt::format("⏸️ [RESUME] Tool call {} is still pending approval", call_id));
    } else if (status == "approved") {
      approved.push_back(entry);
      run.approved_ids.insert(call_id);
      const std::string approval_id = member_text(entry, "approval_id");
      try {
        const size_t from_pending = remove_entries(run.metadata, "pending_tool_calls", approval_id);
        const size_t from_executions = remove_entries(run.metadata, "pending_tool_executions", approval_id);
        run.log.info(fmt::format(
            "🧹 [RESUME] Removed approved tool call from request metadata: {} pending, {} executions",
            from_pending, from_executions));
      } catch (const std::exception& error) {
        run.log.warning(fmt::format(
            "⚠️ [RESUME] Failed to clean approved tool call from metadata for approval_id={}, tool_call_id={}: {}",
            approval_id, call_id, error.what()));
      }
    } else {
      run.log.warning(fmt::format("⚠️ [RESUME] Unknown status {} for tool call {}", status, call_id));
    }
  }

  // Each result goes right after the assistant message that asked for its
  // call, which need not be the last one (an earlier run may have paused
  // too), keeping the calls' order; a result whose call the conversation
  // lacks is kept at its end.
  std::vector<OrderedJson> placed;
  std::vector<OrderedJson> unplaced;
  for (size_t position = 0; position < approved.size(); ++position) {
    auto result = run_approved_call(run, approved[position], position);
    if (!result) continue;
    auto& list = asks_for_call(run.conversation, member_text(*result, "tool_call_id")) ? placed : unplaced;
    list.push_back(std::move(*result));
  }
  settle_held_calls(run, approved.size(), placed);
  insert_tool_result_messages(run.log, run.conversation, placed);
  for (auto& result : unplaced) run.conversation.push_back(std::move(result));
  if (!run.conversation.empty()) find_rejected_orphans(run);
}

void pending_pass(RunState& run, std::vector<TurnCall>& turn_calls) {
  run.pending_pass_done = true;
  std::vector<TurnCall> added;
  for (const auto& entry : run.pending_entries) {
    const std::string status = member_text(entry, "status");
    const std::string call_id = member_text(entry, "tool_call_id");
    const std::string approval_id = member_text(entry, "approval_id");
    const Signature signature{member_text(entry, "tool_name"), member_text(entry, "tool_args")};
    const OrderedJson call = entry.value("reconstructed_tool_call", OrderedJson::object());
    if (status == "approved") {
      added.push_back({call, tools::ToolCall::from_stream(call)});
      run.approved_ids.insert(call_id);
      run.processed_approval_ids.insert(approval_id);
      run.pending_signatures.erase(signature);
    } else if (status == "rejected") {
      run.rejected_ids.insert(call_id);
      run.processed_approval_ids.insert(approval_id);
      run.pending_signatures.erase(signature);
    } else if (status == "timeout") {
      added.push_back({call, tools::ToolCall::from_stream(call)});
      run.rejected_ids.insert(call_id);
      run.processed_approval_ids.insert(approval_id);
      run.pending_signatures.erase(signature);

      replay_in_conversation(run.conversation, call, entry);
      const std::string model_name = signature.first;
      const std::string item_id = fmt::format("fc_{}_{}", model_name, run.replay_counter);
      const int output_index = run.replay_counter + 1;
      run.emit(tool_call_added(item_id, output_index, call_id, model_name));
      run.emit(arguments_delta(item_id, output_index, signature.second));
      run.emit(arguments_done(item_id, output_index, signature.second));
      ++run.replay_counter;
      const OrderedJson result = entry.contains("tool_result") && entry["tool_result"].is_array() ? entry["tool_result"]
                                                                                  : approvals::timeout_tool_result();
      run.emit(tool_output_added(call_id, model_name, result));
      run.emit(tool_output_done(call_id, model_name, encode_line_lossy(result)));
    } else if (status == "pending") {
      run.approval_by_call[call_id] = approval_id;
      run.paused = true;
    }
  }
  for (auto& turn_call : added) turn_calls.push_back(std::move(turn_call));

  OrderedJson remaining = OrderedJson::array();
  size_t removed = 0;
  for (const auto& entry : run.pending_entries) {
    if (run.processed_approval_ids.contains(member_text(entry, "approval_id"))) {
      ++removed;
    } else {
      remaining.push_back(entry);
    }
  }
  if (!run.processed_approval_ids.empty()) {
    run.log.info(fmt::format(
        "🧹 [RESUME] Removed {} processed tool call(s) from pending_data (approved/rejected/timeout)", removed));
    if (removed < run.processed_approval_ids.size()) {
      run.log.warning(fmt::format("⚠️ [RESUME] Expected to remove {} tool call(s) but removed {}",
                                       run.processed_approval_ids.size(), removed));
    }
  }
  run.filtered_pending_entries = std::move(remaining);
  run.pending_entries = OrderedJson::array();
}

OrderedJson gate_calls_for_approval(RunState& run, const std::vector<TurnCall>& calls, bool follow_up) {
  OrderedJson waits_for = OrderedJson::array();
  std::set<std::string> announced;
  std::vector<std::pair<const tools::ToolCall*, std::optional<std::string>>> gated;
  for (const auto& turn_call : calls) {
    const tools::ToolCall& call = turn_call.call;
    const std::string& call_id = call.id;
    const std::string& model_name = call.model_name;
    const std::string& arguments = call.arguments_text;
    const std::string& name = call.name;

    std::optional<std::string> approval_id;
    if (auto existing = run.approval_by_call.find(call_id); existing != run.approval_by_call.end()) {
      approval_id = existing->second;
    } else {
      try {
        OrderedJson record = OrderedJson::object();
        record["tool_name"] = model_name;
        record["tool_args"] = arguments;
        record["tool_call_id"] = call_id;
        record["requested_by"] = run.metadata.contains("user_email") ? run.metadata["user_email"] : OrderedJson();
        approval_id = run.approvals.create_approval_event(std::nullopt, record, run.investigation_id);
      } catch (const std::exception& error) {
        run.emit(approval_record_error(model_name, error.what()));
      }
    }
    if (approval_id && announced.insert(*approval_id).second) {
      run.emit(approval_required(*approval_id, name, arguments, call_id, call.approval_reason));
      OrderedJson decision = OrderedJson::object();
      decision["approval_id"] = *approval_id;
      decision["tool_call_id"] = call_id;
      decision["tool_name"] = name;
      waits_for.push_back(std::move(decision));
    }
    gated.emplace_back(&call, approval_id);
  }

  try {
    OrderedJson entries = run.new_pending_entries.value_or(OrderedJson::array());
    std::set<Signature> seen;
    if (follow_up) {
      for (const auto& entry : entries) seen.insert({member_text(entry, "tool_name"), member_text(entry, "tool_args")});
    }
    for (const auto& [call, approval_id] : gated) {
      const Signature signature{call->model_name, call->arguments_text};
      if (!seen.insert(signature).second) continue;
      OrderedJson entry = OrderedJson::object();
      entry["approval_id"] = approval_id ? OrderedJson(*approval_id) : OrderedJson();
      entry["tool_call_id"] = call->id;
      entry["tool_name"] = signature.first;
      entry["tool_args"] = signature.second;
      entry["status"] = "pending";
      entry["created_at"] = utc_now_text();
      // Why the gate asked, for the card of a reloaded investigation.
      if (!call->approval_reason.empty()) entry["reason"] = call->approval_reason;
      entries.push_back(std::move(entry));
    }
    run.new_pending_entries = std::move(entries);
  } catch (const std::exception& error) {
    run.log.error(fmt::format("❌ Failed to store pending tool calls: {}", error.what()));
  }
  return waits_for;
}

void hold_calls(RunState& run, const std::vector<const tools::ToolCall*>& calls, const OrderedJson& waits_for) {
  const std::string message = held_call_text(waits_for);
  for (const tools::ToolCall* call : calls) {
    OrderedJson entry = OrderedJson::object();
    entry["tool_call_id"] = call->id;
    entry["tool_name"] = call->model_name;
    entry["tool_args"] = call->arguments_text;
    // A refusal made by the loop (a call past the number one answer may
    // ask for) is not found again from the stored text: it is kept.
    if (call->refusal) entry["refusal"] = *call->refusal;
    entry["waits_for"] = waits_for;
    entry["message"] = message;
    entry["created_at"] = utc_now_text();
    run.held_entries.push_back(std::move(entry));
    run.log.info(fmt::format("⏸️ Tool call {} ({}) is held back: {}", call->id, call->name, message));
    run.emit(tool_call_waiting(call->id, call->name, waits_for, message));
  }
}

}  // namespace morvane::worker::investigation_agent
