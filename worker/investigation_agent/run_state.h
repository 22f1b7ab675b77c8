// What one agent run keeps while it goes on. Internal to the agent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "worker/approvals/approval_manager.h"
#include "worker/investigation_agent/agent_run.h"
#include "worker/investigation_agent/provider_client.h"
#include "worker/investigation_agent/secret_redaction.h"
#include "worker/json_encoding.h"
#include "worker/tools/tool_call.h"

namespace morvane::worker::investigation_agent {

//! A tool call as (model-side tool name, arguments text).
using Signature = std::pair<std::string, std::string>;

//! A call of a turn: the stream item the conversation keeps, and the value
//! built from it once, which the approval gate and the executor both take.
struct TurnCall {
  OrderedJson item;
  tools::ToolCall call;
};

//! One TurnCall per item of `message`'s tool_calls, in order; none when it
//! has no list.
std::vector<TurnCall> turn_calls_of(const OrderedJson& message);

struct RunState {
  RunState(Logger& log, InvestigationDB& store, approvals::ApprovalManager& approvals, const AgentRequest& request,
           const FrameSink& sink, const FrameFlush& flush)
      : log(log),
        store(store),
        approvals(approvals),
        request(request),
        sink(sink),
        flush(flush),
        redactor(SecretRedactor::for_run(request.credentials, request.api_key)) {}

  Logger& log;
  InvestigationDB& store;
  approvals::ApprovalManager& approvals;
  const AgentRequest& request;
  const FrameSink& sink;
  //! Empty when the sink holds nothing back.
  const FrameFlush& flush;
  //! Every tool result passes through it before anything else sees it.
  const SecretRedactor redactor;

  std::string investigation_id;
  int64_t record_id = 0;
  //! The number of messages of the conversation as the turn's row holds it,
  //! the new question with them, when the row was written so at its
  //! creation: the first model call need not store it again while the
  //! conversation still has them alone.
  std::optional<std::size_t> stored_messages;
  std::optional<int64_t> account_id;
  //! The request's metadata as the resume step leaves it; saved with the run.
  OrderedJson metadata = OrderedJson::object();
  OrderedJson conversation = OrderedJson::array();

  // Calls stored by earlier runs while they waited for a decision.
  OrderedJson pending_entries = OrderedJson::array();  // with their looked-up status
  std::map<std::string, std::string> approval_by_call;  // tool call id -> approval id
  bool pending_pass_done = false;
  std::set<Signature> pending_signatures;

  std::set<std::string> approved_ids;
  std::set<std::string> rejected_ids;  // rejected or timed out
  std::vector<OrderedJson> results_to_insert;
  //! Tool messages this run made from a result it redacted, by tool call id:
  //! the hash of the content made. Such a content, unchanged, is not
  //! redacted again before each model call.
  std::map<std::string, std::size_t> redacted_contents;
  //! Tool calls whose results this run kept with its turn in the store.
  std::set<std::string> kept_with_turn;
  //! Tool calls whose long results the conversation read from the store
  //! holds.
  std::set<std::string> stored_output_ids;
  //! The text of the tool results this run keeps whole (kMaxHeldResultBytes).
  std::size_t held_result_bytes = 0;
  int replay_counter = 0;
  bool paused = false;
  std::optional<OrderedJson> new_pending_entries;
  std::optional<OrderedJson> filtered_pending_entries;
  std::set<std::string> processed_approval_ids;
  //! Calls held back by an earlier run because another call of their turn
  //! waits for a decision (the metadata's `held_tool_calls`): what the resume
  //! leaves still waiting, then with the calls this run holds back.
  OrderedJson held_entries = OrderedJson::array();
  //! The stored metadata had the list: it is written back, empty or not.
  bool had_held_entries = false;

  std::string provider;
  std::string model;
  std::vector<std::string> available_tools;
  std::vector<std::string> offered_tools;  // those the model is offered
  OrderedJson tool_definitions = OrderedJson::array();
  std::string system_prompt;
  std::vector<std::string> images;  // stored image paths of the question
  std::optional<ProviderClient> client;

  void emit(const OrderedJson& event) const;
};

//! The text of a JSON member, or "" when absent, null or not text.
std::string member_text(const OrderedJson& object, std::string_view name);

//! JSON text indented by 2 blanks, as announcements and tool chunks show it.
std::string indented_text(const OrderedJson& value);

// The steps on calls stored by earlier runs (pending_calls.cpp).

//! Before the first model call: runs the approved calls (announcing them),
//! collects the results of rejected and timed-out ones, settles the held
//! calls whose decisions are made (run after an approval, told as not run
//! otherwise), and finds calls of the conversation left unanswered because
//! the user rejected them.
void resume_pending_calls(RunState& run);

//! In the first turn of the loop: adds approved and timed-out calls to the
//! turn (replaying the timed-out ones), keeps still-pending entries waiting
//! and sets the paused flag for them.
void pending_pass(RunState& run, std::vector<TurnCall>& turn_calls);

//! Creates (or reuses) an approval for each call, announces it, and records
//! the run's new pending entries. `follow_up`: entries of this run count as
//! seen. Answers the decisions the turn now waits for, one
//! {approval_id, tool_call_id, tool_name} per call that has an approval.
OrderedJson gate_calls_for_approval(RunState& run, const std::vector<TurnCall>& calls, bool follow_up);

//! The metadata member that keeps the held calls.
inline constexpr std::string_view kHeldToolCallsKey = "held_tool_calls";

//! Holds back the calls of a pausing turn that need no decision themselves
//! but were not run because `waits_for` (gate_calls_for_approval's answer)
//! does: each is recorded as a held entry {tool_call_id, tool_name,
//! tool_args, refusal?, waits_for, message, created_at} and its card is told
//! ("tool_call_waiting"). A later run settles them (resume_pending_calls).
void hold_calls(RunState& run, const std::vector<const tools::ToolCall*>& calls, const OrderedJson& waits_for);

//! What a held call's card and entry say while it waits for `waits_for`.
std::string held_call_text(const OrderedJson& waits_for);

//! At the end of a run: the held calls none of whose decisions is among
//! `awaited` (the approval ids the save keeps pending) are told as not run in
//! the conversation and leave the held list.
void set_aside_held_calls(RunState& run, const std::set<std::string>& awaited);

// Shared with the tool loop (agent_run.cpp).

//! Whether the gate holds `call` back, keeping on the call what the gate
//! judged, so that a call let through runs exactly as judged. Only a call
//! whose arguments parsed is judged; a refused call is answered with its
//! refusal before the gate.
bool gate_call(tools::ToolCall& call);

//! Runs one call of the loop (or answers its refusal, or arguments that are
//! not JSON) and answers its redacted result; logs the outcome.
OrderedJson turn_call_result(RunState& run, const tools::ToolCall& call);

//! The line of a call's result (the tool message's content). A successful
//! result goes as its line is written and is left {"success": true}; the
//! line's size is logged.
std::string call_result_line(RunState& run, const tools::ToolCall& call, OrderedJson& result);

//! Records with the run's turn that a call starts, and then its result (the
//! tool message's content) before the interface is shown it, so that a
//! worker that dies meanwhile leaves the call told (see
//! InvestigationDB::seal_cut_runs). Failures are logged; the run goes on.
void keep_tool_start(RunState& run, const std::string& call_id, const std::string& name);
void keep_tool_output(RunState& run, const std::string& call_id, const std::string& content);
//! Reads back the result of `call_id` that the investigation store keeps
//! for the run (with its turn, or in its conversation).
std::function<std::optional<std::string>()> kept_output_reader(const RunState& run, const std::string& call_id);

}  // namespace morvane::worker::investigation_agent
