#include "worker/investigation_agent/agent_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/memory.h"
#include "common/text.h"
#include "common/utf8.h"
#include "worker/approvals/pending_tool_calls.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/investigation_agent/conversation.h"
#include "worker/investigation_agent/large_outputs.h"
#include "worker/investigation_agent/provider_client.h"
#include "worker/investigation_agent/run_state.h"
#include "worker/investigation_agent/stream_events.h"
#include "worker/investigation_agent/system_prompt.h"
#include "worker/investigation_agent/tool_output_method.h"
#include "worker/investigation_agent/tool_results.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"
#include "worker/output_head.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"
#include "worker/utils/image_utils.h"

namespace morvane::worker::investigation_agent {

namespace {

constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";

std::string rstrip(std::string text) {
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}


std::string truncated(std::string_view text, size_t length) {
  if (text.size() <= length) return std::string(text);
  return std::string(text.substr(0, length)) + "...";
}

//! Investigations with a run going on in this process.
class RunningInvestigations {
 public:
  class Claim {
   public:
    Claim(RunningInvestigations& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    ~Claim() {
      std::lock_guard lock(owner_.mutex_);
      owner_.ids_.erase(id_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    RunningInvestigations& owner_;
    std::string id_;
  };

  //! Marks `id` as running; fails when a run of it is already going on.
  std::unique_ptr<Claim> claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!ids_.insert(id).second) {
      throw std::runtime_error("An agent run is already in progress for investigation " + id);
    }
    return std::make_unique<Claim>(*this, id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

RunningInvestigations& running_investigations() {
  static RunningInvestigations running;
  return running;
}

//! The stream item id of the call at `position` of loop turn `turn` (from
//! 1): unique within the run, so that a card of a later turn never takes the
//! place of an earlier one; the first turn's ids keep their plain form. A
//! call announced again before it runs takes the same id.
std::string item_id_for(const tools::ToolCall& call, int turn, size_t position) {
  if (turn <= 1) return fmt::format("fc_{}_{}", call.name, position + 1);
  return fmt::format("fc_{}_t{}_{}", call.name, turn, position + 1);
}

void announce_call(RunState& run, const tools::ToolCall& call, const std::string& item_id, int output_index) {
  const std::string arguments = call.arguments ? indented_text(*call.arguments) : call.arguments_text;
  run.emit(tool_call_added(item_id, output_index, call.id, call.name));
  run.emit(arguments_delta(item_id, output_index, arguments));
  run.emit(arguments_done(item_id, output_index, arguments));
}

}  // namespace

OrderedJson turn_call_result(RunState& run, const tools::ToolCall& call) {
  run.log.info(fmt::format("🔧 Executing tool: {} with args: {}", call.name, truncated(call.arguments_text, 200)));
  // A held call settled by the resume runs before the run sets its tools
  // up: it is offered what the run will offer.
  if (run.offered_tools.empty()) run.offered_tools = tools::get_offered_tools(run.request.credentials);
  OrderedJson result;
  if (!call.arguments && !call.refusal) {
    result = OrderedJson::object();
    result["success"] = false;
    result["error"] = "The tool call's arguments are not valid JSON, so the tool was not run: " +
                      truncated(call.arguments_text, 200);
    result["tool_name"] = call.name;
  } else {
    // A refused call is answered with its refusal by the executor.
    result = tools::execute_tool(call, run.request.credentials, run.investigation_id,
                                 std::span<const std::string>(run.offered_tools));
  }
  run.redactor.redact_result(result);
  const bool success = result.is_object() && result.value("success", OrderedJson(false)) == OrderedJson(true);
  if (!success) {
    const OrderedJson failure = failure_error(result);
    const std::string error = failure.is_string() ? failure.get<std::string>() : encode_line_lossy(failure);
    run.log.error(fmt::format("❌ Tool {} failed: {}", call.name, error.empty() ? "Unknown error" : error));
  }
  return result;
}

std::string call_result_line(RunState& run, const tools::ToolCall& call, OrderedJson& result) {
  if (!result_succeeded(result)) return encode_line_lossy(result);
  // The result goes as its line is written: a large one is never held
  // twice, as a value and as its text.
  std::string content = encode_line_lossy_taking(std::move(result));
  result = OrderedJson::object({{"success", true}});
  run.log.info(fmt::format("✅ Tool {} returned {} characters", call.name, content.size()));
  return content;
}

bool gate_call(tools::ToolCall& call) {
  if (!call.arguments || call.refusal) return false;
  auto verdict = tools::judge_call(call);
  call.judged_argv = std::move(verdict.walled_argv);
  call.approval_reason = std::move(verdict.reason);
  return verdict.needs_approval;
}

namespace {

//! What stays of a result (`content` its text) that would take the run's
//! results past kMaxHeldResultBytes, `held` being what they hold already:
//! its success, the head of its text on a character boundary, and why.
OrderedJson held_result_cut(const OrderedJson& result, const std::string& content, std::size_t held) {
  OrderedJson cut = OrderedJson::object();
  cut["success"] = result.is_object() ? result.value("success", OrderedJson(false)) : OrderedJson(false);
  cut["truncated"] = true;
  cut["head"] = content.substr(0, utf8_head_length(content, kHeldResultHeadBytes));
  cut["note"] = fmt::format(
      "This result is {}, and the results of this investigation run already hold {} (at most {} are kept whole in "
      "one run), so only its first {} are kept. Ask for less at a time: a narrower query, a shorter time range or "
      "a lower limit.",
      byte_size_text(content.size()), byte_size_text(held), byte_size_text(kMaxHeldResultBytes),
      byte_size_text(kHeldResultHeadBytes));
  return cut;
}

//! Runs one call of the loop and appends its tool message.
void run_call(RunState& run, const TurnCall& turn_call) {
  const tools::ToolCall& call = turn_call.call;
  run.emit(tool_output_added(call.id, call.name));
  keep_tool_start(run, call.id, call.name);
  OrderedJson result = turn_call_result(run, call);
  std::string content = call_result_line(run, call, result);
  if (content.size() > kMaxHeldResultBytes - std::min(run.held_result_bytes, kMaxHeldResultBytes)) {
    run.log.warning(fmt::format("✂️ Tool {} answered {}; the run's results already hold {}, so its head is kept",
                                call.name, byte_size_text(content.size()), byte_size_text(run.held_result_bytes)));
    result = held_result_cut(result, content, run.held_result_bytes);
    content = encode_line_lossy(result);
  }
  run.held_result_bytes += content.size();
  // The event of a successful result is written from its text alone.
  if (result_succeeded(result)) result = OrderedJson::object({{"success", true}});
  // Kept with the turn before the page is shown it: shown, it is never lost.
  keep_tool_output(run, call.id, content);
  emit_tool_output_chunk(run, call.id, call.name, result, content);
  result = OrderedJson();
  // What shaping a large answer freed goes back to the system before the
  // next step (the next call, the checkpoint) allocates beside it.
  if (content.size() >= kLargeMessageBytes) release_free_memory();
  run.emit(tool_output_done(call.id, call.name));
  OrderedJson message = OrderedJson::object();
  message["role"] = "tool";
  message["tool_call_id"] = turn_call.item.value("id", OrderedJson());
  message["content"] = std::move(content);
  if (message["tool_call_id"].is_string()) {
    run.redacted_contents[message["tool_call_id"].get<std::string>()] =
        std::hash<std::string_view>{}(message["content"].get_ref<const std::string&>());
  }
  run.conversation.push_back(std::move(message));
}

//! Whether `message` holds, unchanged, a content this run made redacted.
bool made_redacted(const RunState& run, const OrderedJson& message) {
  const auto made = run.redacted_contents.find(member_text(message, "tool_call_id"));
  const auto content = message.find("content");
  return made != run.redacted_contents.end() && content != message.end() && content->is_string() &&
         std::hash<std::string_view>{}(content->get_ref<const std::string&>()) == made->second;
}

OrderedJson not_run_answer(const std::string& call_id, const std::string& tool_name, const std::string& why) {
  OrderedJson result = OrderedJson::object();
  result["success"] = false;
  result["error"] = why;
  if (!tool_name.empty()) result["tool_name"] = tool_name;
  OrderedJson message = OrderedJson::object();
  message["role"] = "tool";
  message["tool_call_id"] = call_id;
  message["content"] = encode_line_lossy(result);
  return message;
}

constexpr const char* kWaitsForApproval =
    "This tool call has not run yet: it waits for the user's approval, and runs only once approved.";

//! What the model hears of the calls of the conversation that still wait
//! for a decision: theirs or, for a held call, another's of its turn.
std::vector<OrderedJson> waiting_call_answers(const RunState& run) {
  const auto unanswered = unanswered_tool_call_ids(run.conversation);
  const std::set<std::string> open(unanswered.begin(), unanswered.end());
  std::vector<OrderedJson> answers;
  std::set<std::string> told;
  const auto tell = [&](const OrderedJson& entry, const std::string& why) {
    const std::string call_id = member_text(entry, "tool_call_id");
    if (!open.contains(call_id) || !told.insert(call_id).second) return;
    answers.push_back(not_run_answer(call_id, member_text(entry, "tool_name"), why));
  };
  for (const OrderedJson* entries : {&run.pending_entries, run.filtered_pending_entries ? &*run.filtered_pending_entries : nullptr}) {
    if (entries == nullptr || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      if (member_text(entry, "status") == "pending") tell(entry, kWaitsForApproval);
    }
  }
  for (const auto& entry : run.held_entries) {
    const std::string message = member_text(entry, "message");
    tell(entry, message.empty() ? held_call_text(entry.value("waits_for", OrderedJson::array())) : message);
  }
  return answers;
}

//! Removes from `messages` each of `answers` (tool messages) that it holds.
void remove_answers(OrderedJson& messages, const std::vector<OrderedJson>& answers) {
  if (answers.empty() || !messages.is_array()) return;
  OrderedJson kept = OrderedJson::array();
  for (auto& message : messages) {
    const bool added = std::any_of(answers.begin(), answers.end(), [&](const OrderedJson& answer) {
      return member_text(message, "role") == "tool" &&
             member_text(message, "tool_call_id") == member_text(answer, "tool_call_id") &&
             message.value("content", OrderedJson()) == answer["content"];
    });
    if (!added) kept.push_back(std::move(message));
  }
  messages = std::move(kept);
}

//! At the end of a run, the calls whose decisions the save no longer awaits
//! (a new question set them aside) are told as not run.
void set_aside_pending_calls(RunState& run, const OrderedJson& loaded, const std::set<std::string>& awaited) {
  const auto unanswered = unanswered_tool_call_ids(run.conversation);
  const std::set<std::string> open(unanswered.begin(), unanswered.end());
  std::vector<OrderedJson> answers;
  for (const auto& entry : loaded) {
    const std::string call_id = member_text(entry, "tool_call_id");
    if (member_text(entry, "status") != "pending" || awaited.contains(member_text(entry, "approval_id")) ||
        !open.contains(call_id)) {
      continue;
    }
    run.log.info(fmt::format("⏭️ Tool call {} not run: its decision is no longer awaited", call_id));
    answers.push_back(not_run_answer(call_id, member_text(entry, "tool_name"),
                                     "This tool call was not run: it waited for the user's approval, and a new "
                                     "question set it aside. Ask for it again if it is still needed."));
  }
  insert_tool_result_messages(run.log, run.conversation, answers);
}

//! The messages of one model call, compacted and cleaned.
OrderedJson prepare_model_messages(RunState& run, const SystemTexts& system, bool follow_up) {
  // A call that waits for a decision has no answer yet: the model hears that
  // it waits, so that each of its calls has one answer. Compaction keeps
  // what it sees as the calls' results, so it never sees these.
  const std::vector<OrderedJson> waiting = waiting_call_answers(run);
  OrderedJson messages;
  {
    // The run's large outputs are lent to the request while it is compacted
    // (which samples them), not copied into it.
    OrderedJson request;
    OutputsLentToRequest lent(run.conversation);
    request = build_model_messages(system, run.conversation);
    // A first call's conversation may come from elsewhere in any shape: it
    // is cleaned before it is compacted, the waiting calls kept.
    if (!follow_up) {
      insert_tool_result_messages(run.log, request, waiting);
      request = validate_and_clean_messages(std::move(request), run.log);
      remove_answers(request, waiting);
    }
    lent.lend_to(request);
    messages = context_compaction::compact_messages_for_context(request, run.investigation_id);
  }
  insert_tool_result_messages(run.log, messages, waiting);
  messages = validate_and_clean_messages(std::move(messages), run.log);
  drop_empty_tool_calls(messages);
  // Tool messages that reached the conversation another way (the interface's
  // history, a stored investigation) pass the same redaction; this run's own
  // results were redacted once, when they were made.
  for (auto& message : messages) {
    if (message.is_object() && member_text(message, "role") == "tool" && message.contains("content") &&
        !made_redacted(run, message)) {
      run.redactor.redact(message["content"]);
    }
  }
  return messages;
}

//! While `conversation` (the run's, or the save form of it) is written, its
//! large outputs are held by the text being written alone, and come back
//! once the row is written.
InvestigationDB::WhileWritten lending_large_outputs(const RunState& run, OrderedJson& conversation) {
  return [&run, &conversation] { return lend_large_outputs(conversation, run.investigation_id); };
}

//! Stores the conversation so far as the turn's, with nothing streamed yet:
//! a worker that dies during the model call leaves the turn as it stood.
//! A failure to store is logged; the run goes on.
void checkpoint(RunState& run) {
  try {
    // Stored as it stands unless compaction put outputs aside: a
    // conversation of large results is not copied to be written.
    auto restored = context_compaction::restored_messages_for_db(run.conversation, run.investigation_id);
    OrderedJson& conversation = restored ? *restored : run.conversation;
    run.store.checkpoint_run(run.record_id, conversation, lending_large_outputs(run, conversation));
    release_free_memory();
  } catch (const std::exception& error) {
    run.log.warning(fmt::format("⚠️ [SAVE] Could not store the conversation before the model call: {}", error.what()));
  }
}

//! One streamed model call; text fragments go out as they arrive, each read's
//! text stored with the turn before it goes out. Returns the assistant
//! message {role, content, tool_calls?}.
OrderedJson call_model(RunState& run, bool follow_up) {
  // A turn whose row holds the conversation as it stands already (a next
  // question's, written with it) is not written again.
  if (!run.stored_messages || *run.stored_messages != run.conversation.size()) checkpoint(run);
  run.stored_messages.reset();
  const SystemTexts system{run.system_prompt, build_tool_context(run.available_tools, follow_up)};
  const OrderedJson messages = prepare_model_messages(run, system, follow_up);
  ModelCall call;
  call.model = run.model;
  if (run.client->provider() == Provider::anthropic) {
    call.messages = convert_messages_for_anthropic(messages);
    if (!follow_up && !run.images.empty() && !is_blank(run.request.message)) {
      // The first call sends the question's images as Anthropic image blocks.
      if (replace_last_user_message(call.messages,
                                    image_utils::format_anthropic_vision_message(run.request.message, run.images))) {
        run.log.info(fmt::format("🖼️ Sending {} image(s) to Anthropic", run.images.size()));
      }
    }
    call.tools = convert_tools_for_anthropic(run.tool_definitions);
    call.system = anthropic_system_text(system);
  } else {
    call.messages = messages;
    call.tools = run.tool_definitions;
  }
  StreamCallbacks callbacks;
  std::string streamed;
  size_t stored_bytes = 0;
  bool keep_streamed = true;
  callbacks.on_text = [&run, &streamed](std::string_view fragment) {
    streamed += fragment;
    run.sink(text_delta_frame(fragment));
  };
  callbacks.on_read_end = [&] {
    // What the page is about to show is stored first: a worker killed after
    // this read leaves it with the turn.
    if (keep_streamed && streamed.size() != stored_bytes) {
      try {
        run.store.store_streamed(run.record_id, streamed);
        stored_bytes = streamed.size();
      } catch (const std::exception& error) {
        keep_streamed = false;
        run.log.warning(fmt::format("⚠️ [SAVE] Could not store the streamed text: {}", error.what()));
      }
    }
    if (run.flush) run.flush();
  };
  OrderedJson message = run.client->stream(call, callbacks);
  if (message.contains("tool_calls") && (!message["tool_calls"].is_array() || message["tool_calls"].empty())) {
    message.erase("tool_calls");
  }
  return message;
}

bool has_text(const OrderedJson& message) {
  const auto content = message.find("content");
  return content != message.end() && content->is_string() && !content->get_ref<const std::string&>().empty();
}

bool calls_tools(const OrderedJson& message) {
  const auto calls = message.find("tool_calls");
  return calls != message.end() && calls->is_array() && !calls->empty();
}

void append_if_meaningful(RunState& run, const OrderedJson& message) {
  if (has_text(message) || calls_tools(message)) run.conversation.push_back(message);
}

OrderedJson content_or_null(const OrderedJson& message) {
  if (!has_text(message)) return nullptr;
  std::string text = rstrip(message["content"].get<std::string>());
  if (text.empty()) return nullptr;
  return text;
}

std::set<std::string> call_ids(const OrderedJson& calls) {
  std::set<std::string> ids;
  for (const auto& call : calls) {
    if (call.is_object() && call.contains("id")) ids.insert(id_text(call["id"]));
  }
  return ids;
}

bool is_assistant_with_calls(const OrderedJson& message) {
  return message.is_object() && member_text(message, "role") == "assistant" && message.contains("tool_calls") &&
         message["tool_calls"].is_array();
}

//! Writes the turn's calls into the conversation. Calls that an earlier
//! assistant message already holds (approved and timed-out calls of an
//! earlier run, answered there) stay where they are: a call appears once, and
//! its result follows the message that asked for it. The others go into the
//! last message when it is the model's message of this turn, else into a new
//! assistant message.
void record_turn(RunState& run, const OrderedJson& current, const std::vector<TurnCall>& turn_calls) {
  std::set<std::string> held_earlier;
  for (size_t index = 0; index + 1 < run.conversation.size(); ++index) {
    if (is_assistant_with_calls(run.conversation[index])) {
      const auto ids = call_ids(run.conversation[index]["tool_calls"]);
      held_earlier.insert(ids.begin(), ids.end());
    }
  }
  OrderedJson calls = OrderedJson::array();
  for (const auto& turn_call : turn_calls) {
    if (!held_earlier.contains(turn_call.call.id)) calls.push_back(turn_call.item);
  }
  if (calls.empty()) return;
  if (!run.conversation.empty() && is_assistant_with_calls(run.conversation.back())) {
    // The model's message of this turn: it keeps the calls of the turn only
    // (a repeat of a call waiting for approval is left out).
    OrderedJson& last = run.conversation.back();
    last["tool_calls"] = std::move(calls);
    if (has_text(current)) last["content"] = content_or_null(current);
    return;
  }
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = content_or_null(current);
  message["tool_calls"] = std::move(calls);
  run.conversation.push_back(std::move(message));
}

//! Whether the gate holds `call` back: only a call whose arguments parsed
//! can run, so only such a call is judged; a refused call is answered with
//! its refusal before the gate.
bool needs_approval(const tools::ToolCall& call) {
  return call.arguments && !call.refusal && tools::requires_approval(call);
}

std::vector<TurnCall> calls_needing_approval(const std::vector<TurnCall>& calls) {
  std::vector<TurnCall> gated;
  for (const auto& turn_call : calls) {
    // Judged as the gate judges, so that the card can say why it asks.
    TurnCall judged = turn_call;
    if (gate_call(judged.call)) gated.push_back(std::move(judged));
  }
  return gated;
}

//! The tool loop; returns the number of turns made.
int run_tool_loop(RunState& run, OrderedJson current) {
  int turns = 0;
  // Each stream item becomes its tool call value once, here or at the end of
  // the turn that received it.
  std::vector<TurnCall> current_calls = turn_calls_of(current);
  while (!current_calls.empty() && turns < kMaxToolTurns) {
    ++turns;
    run.log.info(fmt::format("🔄 Agentic turn {}/{}", turns, kMaxToolTurns));

    std::vector<TurnCall> calls;
    for (auto& turn_call : current_calls) {
      const tools::ToolCall& call = turn_call.call;
      if (run.pending_signatures.contains({call.model_name, call.arguments_text})) {
        run.log.info(fmt::format("⏭️ Skipping tool call {}: the same call is waiting for approval", call.id));
        continue;
      }
      calls.push_back(std::move(turn_call));
    }
    if (!run.pending_pass_done) pending_pass(run, calls);

    bool any_ran = false;
    if (!calls.empty()) {
      for (size_t position = 0; position < calls.size(); ++position) {
        announce_call(run, calls[position].call, item_id_for(calls[position].call, turns, position),
                      static_cast<int>(position) + 1);
      }
      record_turn(run, current, calls);

      std::vector<TurnCall> to_run;
      std::vector<TurnCall> to_approve;
      for (auto& turn_call : calls) {
        tools::ToolCall& call = turn_call.call;
        if (run.rejected_ids.contains(call.id) || run.approved_ids.contains(call.id)) continue;
        (gate_call(call) ? to_approve : to_run).push_back(turn_call);
      }
      if (!to_approve.empty()) {
        const OrderedJson waits_for = gate_calls_for_approval(run, to_approve, false);
        std::vector<const tools::ToolCall*> held;
        for (const auto& turn_call : to_run) held.push_back(&turn_call.call);
        hold_calls(run, held, waits_for);
        run.paused = true;
        break;
      }
      // The calls the answer asked for are kept before any runs: a worker
      // that dies meanwhile leaves each told.
      if (!to_run.empty() && is_assistant_with_calls(run.conversation.back())) {
        try {
          run.store.store_turn_calls(run.record_id, run.conversation.back()["tool_calls"]);
        } catch (const std::exception& error) {
          run.log.warning(fmt::format("⚠️ [SAVE] Could not keep the turn's tool calls: {}", error.what()));
        }
      }
      for (size_t position = 0; position < to_run.size(); ++position) {
        announce_call(run, to_run[position].call, item_id_for(to_run[position].call, turns, position),
                      static_cast<int>(position) + 1);
        run_call(run, to_run[position]);
      }
      any_ran = !to_run.empty();
    }

    if (!any_ran) {
      // Nothing new to run: keep the model's text and stop asking it again,
      // since it would see the same conversation. The model's message is
      // normally the last one already; its text is not repeated after it.
      const bool after_assistant = !run.conversation.empty() &&
                                   member_text(run.conversation.back(), "role") == "assistant";
      if (has_text(current) && !after_assistant) {
        OrderedJson message = OrderedJson::object();
        message["role"] = "assistant";
        message["content"] = rstrip(current["content"].get<std::string>());
        run.conversation.push_back(std::move(message));
      }
      break;
    }

    OrderedJson follow_up = call_model(run, true);
    append_if_meaningful(run, follow_up);
    current = std::move(follow_up);
    current_calls = turn_calls_of(current);
    if (auto gated = calls_needing_approval(current_calls); !gated.empty()) {
      // The turn's calls get their cards, as at the top of the loop, before
      // the gated ones ask and the others are held back with them.
      for (size_t position = 0; position < current_calls.size(); ++position) {
        announce_call(run, current_calls[position].call,
                      item_id_for(current_calls[position].call, turns + 1, position),
                      static_cast<int>(position) + 1);
      }
      const OrderedJson waits_for = gate_calls_for_approval(run, gated, true);
      std::vector<const tools::ToolCall*> held;
      for (const auto& turn_call : current_calls) {
        if (!needs_approval(turn_call.call)) held.push_back(&turn_call.call);
      }
      hold_calls(run, held, waits_for);
      run.paused = true;
      break;
    }
  }
  return turns;
}

//! The metadata saved with the run: the request's, with the pending entries
//! this run leaves behind.
OrderedJson metadata_for_save(RunState& run) {
  OrderedJson metadata = run.metadata.is_object() ? run.metadata : OrderedJson::object();
  if (run.filtered_pending_entries) metadata["pending_tool_calls"] = *run.filtered_pending_entries;
  if (!run.processed_approval_ids.empty() && metadata.contains("pending_tool_executions") &&
      metadata["pending_tool_executions"].is_array()) {
    OrderedJson kept = OrderedJson::array();
    for (const auto& entry : metadata["pending_tool_executions"]) {
      if (!run.processed_approval_ids.contains(member_text(entry, "approval_id"))) kept.push_back(entry);
    }
    metadata["pending_tool_executions"] = std::move(kept);
  }
  if (run.new_pending_entries) {
    OrderedJson entries = metadata.contains("pending_tool_calls") && metadata["pending_tool_calls"].is_array()
                       ? metadata["pending_tool_calls"]
                       : OrderedJson::array();
    for (const auto& entry : *run.new_pending_entries) entries.push_back(entry);
    metadata["pending_tool_calls"] = std::move(entries);
  }
  if (run.had_held_entries || !run.held_entries.empty()) metadata[kHeldToolCallsKey] = run.held_entries;
  return metadata;
}

void log_last_answer(Logger& log, const OrderedJson& conversation) {
  for (auto message = conversation.rbegin(); message != conversation.rend(); ++message) {
    if (message->is_object() && member_text(*message, "role") == "assistant" && has_text(*message)) {
      log.info("💬 Final answer: " + truncated(message->at("content").get<std::string>(), 500));
      return;
    }
  }
}

enum class FailureKind { rate_limit, context_length, other };

//! What a failure after the start tells the user. A provider's answer is
//! judged by its HTTP status and error type first: a rate limit is never a
//! context-length error, whatever its text says, and only a refused request
//! (400, 413, or an error inside the stream) can be one. The wording rule
//! decides among refused requests and for failures without status or type.
FailureKind failure_kind(const std::exception& failure) {
  const auto by_text = [](std::string_view text) {
    return is_context_length_error(text) ? FailureKind::context_length : FailureKind::other;
  };
  const auto* error = dynamic_cast<const ProviderError*>(&failure);
  if (error == nullptr || error->kind() != ProviderErrorKind::api) return by_text(failure.what());
  if (error->rate_limited()) return FailureKind::rate_limit;
  if (error->context_length_exceeded()) return FailureKind::context_length;
  const auto& details = error->details();
  if (details.status == 0 && details.type.empty() && details.code.empty()) return by_text(failure.what());
  const bool refused_request = details.status == 0 || details.status == 400 || details.status == 413;
  const bool request_type = details.type.empty() || details.type == "invalid_request_error" ||
                            details.type == "request_too_large";
  return refused_request && request_type ? by_text(details.message) : FailureKind::other;
}

//! The image paths the request's metadata lists for the question.
std::vector<std::string> question_images(const RunState& run) {
  std::vector<std::string> images;
  const auto listed = run.metadata.find("images");
  if (listed == run.metadata.end() || !listed->is_array()) return images;
  for (const auto& path : *listed) {
    if (path.is_string()) images.push_back(path.get<std::string>());
  }
  return images;
}

//! The question's message: its text, with the images of run.images when
//! they can be attached.
OrderedJson question_message(const RunState& run) {
  OrderedJson user = OrderedJson::object();
  if (!run.images.empty()) {
    try {
      user = image_utils::format_openai_vision_message(run.request.message, run.images);
      user["metadata"] = OrderedJson{{"images", run.metadata.at("images")}};
    } catch (const std::exception& error) {
      run.log.warning(fmt::format("⚠️ Failed to attach images to the message: {}", error.what()));
      user = OrderedJson::object();
    }
  }
  if (user.empty()) {
    user["role"] = "user";
    user["content"] = run.request.message;
  }
  return user;
}

void save_after_failure(RunState& run) {
  if (run.conversation.empty()) return;
  try {
    auto restored = context_compaction::restored_messages_for_db(run.conversation, run.investigation_id);
    OrderedJson metadata = run.metadata;
    // Calls still held keep waiting; those the resume settled are answered
    // in the conversation.
    if (metadata.is_object() && (run.had_held_entries || !run.held_entries.empty())) {
      metadata[kHeldToolCallsKey] = run.held_entries;
    }
    OrderedJson& conversation = restored ? *restored : run.conversation;
    run.store.save_investigation_conversation(run.investigation_id, conversation, metadata,
                                              investigation_status::kError, run.record_id,
                                              lending_large_outputs(run, conversation));
  } catch (const std::exception& error) {
    run.log.error(fmt::format("❌ Failed to save conversation on error: {}", error.what()));
  }
}

//! Whether a call of the conversation, unanswered, still waits for the
//! user's decision.
bool calls_still_waiting(const RunState& run) {
  const auto unanswered = unanswered_tool_call_ids(run.conversation);
  const std::set<std::string> open(unanswered.begin(), unanswered.end());
  return std::any_of(run.pending_entries.begin(), run.pending_entries.end(), [&](const OrderedJson& entry) {
    return member_text(entry, "status") == "pending" && open.contains(member_text(entry, "tool_call_id"));
  });
}

//! Ends a resume that leaves calls waiting for their decisions: the decided
//! entries leave the pending list with their answers in the conversation,
//! the others stay, and the turn stays paused.
void save_while_waiting(RunState& run) {
  insert_tool_result_messages(run.log, run.conversation, run.results_to_insert);
  remove_duplicate_tool_calls(run.log, run.conversation);
  OrderedJson remaining = OrderedJson::array();
  for (const auto& entry : run.pending_entries) {
    if (member_text(entry, "status") == "pending") {
      remaining.push_back(entry);
    } else {
      run.processed_approval_ids.insert(member_text(entry, "approval_id"));
    }
  }
  run.log.info(fmt::format("⏸️ [RESUME] {} tool call(s) of the turn still wait for a decision; the model is asked "
                           "once each is decided",
                           remaining.size()));
  run.filtered_pending_entries = std::move(remaining);
  run.pending_entries = OrderedJson::array();
  run.paused = true;
  // The outputs the decided calls kept aside go once the turn is stored.
  context_compaction::ToolDataRun tool_data(run.investigation_id);
  run.emit(investigation_started(run.investigation_id));
  run.store.save_investigation_conversation(run.investigation_id, run.conversation, metadata_for_save(run),
                                            investigation_status::kPausedForApproval, run.record_id,
                                            lending_large_outputs(run, run.conversation));
  tool_data.cleanup();
  run.emit(response_done(run.investigation_id));
}

}  // namespace

void RunState::emit(const OrderedJson& event) const {
  sink(make_frame(event));
  if (flush) flush();
}

std::vector<TurnCall> turn_calls_of(const OrderedJson& message) {
  std::vector<TurnCall> calls;
  if (!calls_tools(message)) return calls;
  const size_t count = message["tool_calls"].size();
  for (const auto& item : message["tool_calls"]) {
    tools::ToolCall call = tools::ToolCall::from_stream(item);
    // The stream kept no arguments past the limit: such calls are answered,
    // never judged or run.
    if (calls.size() >= kMaxToolCallsPerAnswer) {
      call.refuse(fmt::format("This tool call was not run: one answer may ask for at most {} tool calls, and this "
                              "was call {} of {}. Ask again for the calls still needed.",
                              kMaxToolCallsPerAnswer, calls.size() + 1, count));
    }
    calls.push_back({item, std::move(call)});
  }
  return calls;
}

std::string member_text(const OrderedJson& object, std::string_view name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::string indented_text(const OrderedJson& value) { return encode_indented(value); }

void run_investigation_agent(Logger& log, InvestigationDB& store, approvals::ApprovalManager& approvals,
                             const AgentRequest& request, const FrameSink& sink, const FrameFlush& flush) {
  RunState run(log, store, approvals, request, sink, flush);
  run.investigation_id = request.investigation_id.value_or(new_uuid_text());
  const auto claim = running_investigations().claim(run.investigation_id);
  run.metadata = request.metadata.is_object() ? request.metadata : OrderedJson::object();

  // Set-up: failures here end the request without any "error" frame.
  // The latest turn is read from its summary: the stored conversation, its
  // results of megabytes, is read once, below, once the new turn is made.
  OrderedJson record = store.get_investigation(run.investigation_id, ToolResults::bounded);
  const bool message_empty = is_blank(request.message);
  const OrderedJson record_metadata = record.is_object() ? record.value("metadata", OrderedJson::object()) : OrderedJson::object();
  const std::string status = record.is_object() ? member_text(record, "investigation_status") : std::string();
  const bool has_pending = record_metadata.is_object() && record_metadata.contains("pending_tool_calls") &&
                           record_metadata["pending_tool_calls"].is_array() &&
                           !record_metadata["pending_tool_calls"].empty();
  const bool is_resume = message_empty && record.is_object() &&
                         (status == investigation_status::kPausedForApproval || has_pending);
  run.log.info(fmt::format(
      "🔍 [AGENT] investigation_id={}, message_empty={}, status={}, has_pending_tool_calls={}, resume={}",
      run.investigation_id, message_empty, status.empty() ? "None" : status, has_pending, is_resume));

  const bool has_stored_conversation = record.is_object() && record.contains("full_conversation") &&
                                       record["full_conversation"].is_array() &&
                                       !record["full_conversation"].empty();
  const bool first_question = !has_stored_conversation;
  record = nullptr;

  if (record_metadata.is_object() && record_metadata.contains(kHeldToolCallsKey) &&
      record_metadata[kHeldToolCallsKey].is_array()) {
    for (const auto& entry : record_metadata[kHeldToolCallsKey]) {
      if (entry.is_object()) run.held_entries.push_back(entry);
    }
    run.had_held_entries = true;
  }

  if (run.metadata.contains("account_id") && run.metadata["account_id"].is_number_integer()) {
    run.account_id = run.metadata["account_id"].get<int64_t>();
  }
  const auto pending = approvals::get_pending_tool_calls_with_status(approvals, run.investigation_id, run.account_id);
  const OrderedJson& loaded_pending = pending.pending_tool_calls;
  run.pending_entries = pending.pending_tool_calls;
  run.approval_by_call = pending.existing_approval_ids_map;
  for (const auto& entry : run.pending_entries) {
    run.pending_signatures.insert({member_text(entry, "tool_name"), member_text(entry, "tool_args")});
  }

  // A next question with no call waiting on a decision: the new turn's row is
  // written with the question in it, so that the first model call finds it
  // stored already and the conversation of large results is not written
  // again for it.
  const bool question_with_turn = !is_resume && !message_empty && has_stored_conversation &&
                                  run.pending_entries.empty() && run.held_entries.empty();
  if (question_with_turn) run.images = question_images(run);
  if (is_resume) {
    run.record_id = store.resume_investigation(run.investigation_id, run.metadata, "ui_trigger").second;
  } else {
    NewTurn turn;
    turn.investigation_id = run.investigation_id;
    turn.user_message = request.message;
    turn.metadata = run.metadata;
    turn.session_type = "ui_trigger";
    if (question_with_turn) turn.appended = OrderedJson::array({question_message(run)});
    std::string inherited_text;
    turn.inherited_text = &inherited_text;
    run.record_id = store.create_investigation(turn).second;
    // The text the new turn was copied from is the run's conversation too:
    // the stored conversation is read once, its kept results read straight
    // into strings of their size, nothing decoded.
    if (!inherited_text.empty()) run.conversation = store.read_conversation(inherited_text);
  }
  // Otherwise the turn's conversation is read from its row, each long
  // result into its own size (a kept one straight from the database).
  if (has_stored_conversation && !(run.conversation.is_array() && !run.conversation.empty())) {
    run.conversation = store.turn_conversation(run.record_id);
  }
  if (!run.conversation.is_array()) run.conversation = OrderedJson::array();
  // The long results of a conversation read from the store are read back
  // from there when asked for, not copied into the run's store of outputs.
  for (const auto& message : run.conversation) {
    const auto content = message.is_object() ? message.find("content") : message.end();
    if (member_text(message, "role") == "tool" && content != message.end() && content->is_string() &&
        content->get_ref<const std::string&>().size() >= kLargeMessageBytes) {
      run.stored_output_ids.insert(member_text(message, "tool_call_id"));
    }
  }
  if (run.conversation.empty() && request.history.is_array() && !request.history.empty()) {
    run.conversation = request.history;
  }

  resume_pending_calls(run);

  // A decision made while other calls of the turn still wait for their own:
  // what was decided is done and answered, and the model is asked once every
  // call of the turn has its answer.
  if (message_empty && calls_still_waiting(run)) {
    save_while_waiting(run);
    return;
  }

  if (question_with_turn) {
    // The question came with the turn's conversation.
    if (!run.conversation.empty() && member_text(run.conversation.back(), "role") == "user") {
      run.stored_messages = run.conversation.size();
    } else {
      run.conversation.push_back(question_message(run));
    }
  } else if (!message_empty) {
    run.images = question_images(run);
    run.conversation.push_back(question_message(run));
  }

  // A first question is stored with its turn before anything else can
  // fail or stop the run: its entry never stands empty. (A later turn's
  // row holds the conversation so far from its creation.)
  if (first_question && !run.conversation.empty()) checkpoint(run);

  if (request.provider && !request.provider->empty()) {
    run.provider = *request.provider;
  } else {
    run.provider = request.api_key.rfind(kAnthropicKeyPrefix, 0) == 0 ? "anthropic" : "openai";
  }
  if (request.model && !request.model->empty()) {
    run.model = *request.model;
  } else {
    run.model = run.provider == "anthropic" ? "claude-sonnet-4-5-20250929" : "gpt-4.1";
  }
  run.log.info(fmt::format("🤖 Using provider: {}, model: {}", run.provider, run.model));
  if (is_blank(request.api_key)) {
    save_after_failure(run);
    run.emit(setup_error("API key required for " + run.provider));
    return;
  }
  auto client = ProviderClient::create(run.provider == "anthropic" ? Provider::anthropic : Provider::openai,
                                       request.api_key);
  if (!client) {
    // The turn keeps its question, ended as failed, rather than an empty row.
    save_after_failure(run);
    run.emit(setup_error(client.error()));
    return;
  }
  run.client.emplace(std::move(*client));

  run.available_tools = tools::get_available_tools(request.credentials);
  run.offered_tools = tools::get_offered_tools(request.credentials);
  run.tool_definitions = tools::get_tool_definitions_for_llm(run.available_tools);
  const bool alert_time = run.metadata.contains("alert_ids") && run.metadata["alert_ids"].is_array() &&
                          !run.metadata["alert_ids"].empty();
  run.system_prompt = build_system_prompt(alert_time);

  insert_tool_result_messages(run.log, run.conversation, run.results_to_insert);
  remove_duplicate_tool_calls(run.log, run.conversation);

  context_compaction::ToolDataRun tool_data(run.investigation_id);
  context_compaction::keep_long_outputs_as_references(
      run.conversation, run.investigation_id, run.stored_output_ids,
      [&run](const std::string& call_id) { return kept_output_reader(run, call_id); });
  try {
    run.emit(investigation_started(run.investigation_id));
    run.emit(text_item_added());

    OrderedJson current = call_model(run, false);
    append_if_meaningful(run, current);
    const int turns = run_tool_loop(run, current);
    run.log.info(fmt::format("🏁 Agentic loop completed after {} turn(s)", turns));

    // Held calls whose decisions this save no longer awaits (their pending
    // entries were set aside) are told as not run instead of waiting on.
    std::set<std::string> awaited;
    for (const auto& entry : metadata_for_save(run).value("pending_tool_calls", OrderedJson::array())) {
      if (entry.is_object()) awaited.insert(member_text(entry, "approval_id"));
    }
    set_aside_held_calls(run, awaited);
    set_aside_pending_calls(run, loaded_pending, awaited);

    // Deduplicated in place and saved as it stands unless compaction put
    // outputs aside: a conversation of large results is not copied to be
    // written (the two steps touch different messages, so their order is free).
    run.conversation = dedupe_assistant_messages(std::move(run.conversation));
    auto restored = context_compaction::restored_messages_for_db(run.conversation, run.investigation_id);
    OrderedJson& conversation = restored ? *restored : run.conversation;
    // The run's kept tool outputs are let go before the conversation's text
    // is made: nothing reads them any more (the interface finds every result
    // in the record the last model call's checkpoint wrote), and they need
    // not be held beside that text.
    tool_data.cleanup();
    const OrderedJson metadata = metadata_for_save(run);
    const char* final_status =
        run.paused ? investigation_status::kPausedForApproval : investigation_status::kCompleted;
    store.save_investigation_conversation(run.investigation_id, conversation, metadata, final_status,
                                          run.record_id, lending_large_outputs(run, conversation));
    log_last_answer(run.log, conversation);
    run.emit(response_done(run.investigation_id));
  } catch (const std::exception& failure) {
    const std::string text = failure.what();
    run.log.error("❌ Investigation agent error: " + text);
    save_after_failure(run);
    tool_data.cleanup();
    const auto* provider_error = dynamic_cast<const ProviderError*>(&failure);
    switch (failure_kind(failure)) {
      case FailureKind::rate_limit:
        run.emit(rate_limit_error(text, provider_error->details().retry_after, run.investigation_id));
        break;
      case FailureKind::context_length:
        run.emit(context_too_long_error(text, run.provider, run.investigation_id));
        break;
      case FailureKind::other:
        run.emit(general_error(text, run.investigation_id));
        break;
    }
  }
}

}  // namespace morvane::worker::investigation_agent
