/*
 * Builds the JSON events the agent sends to its interface and wraps them as server-sent event
 * frames. These are response-shaped events for answer text, tool calls, their arguments and their
 * output, plus approval and waiting notices and error events with advice. The builders stack:
 * event_of_type sets "type", response_event adds the response id, and the tool and argument
 * builders add their ids on top. A tool result is shown through tool_output_chunk, which cuts a
 * large successful result to a head with its full size and a note.
 */
#include "worker/investigation_agent/stream_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace morvane::worker::investigation_agent {
namespace {

OrderedJson event_of_type(std::string_view type) {
  OrderedJson event = OrderedJson::object();
  event["type"] = type;
  return event;
}

OrderedJson response_event(std::string_view type) {
  OrderedJson event = event_of_type(type);
  event["response_id"] = kResponseId;
  return event;
}

OrderedJson tool_output_event(std::string_view type, std::string_view call_id, std::string_view name) {
  OrderedJson event = response_event(type);
  event["tool_call_id"] = call_id;
  event["tool_name"] = name;
  return event;
}

OrderedJson arguments_event(std::string_view type, std::string_view item_id, int output_index) {
  OrderedJson event = response_event(type);
  event["item_id"] = item_id;
  event["output_index"] = output_index;
  return event;
}

// Compares byte by byte after tolower, so only ASCII letters fold. The unsigned char cast keeps
// bytes above 127 valid arguments for tolower.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  const auto found = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char left, char right) {
    return std::tolower(static_cast<unsigned char>(left)) == std::tolower(static_cast<unsigned char>(right));
  });
  return found != text.end();
}

}  // namespace

// The event goes after "data: ", and the blank line ends it for the stream's reader.
std::string make_frame(const OrderedJson& event) {
  std::string frame = "data: ";
  frame += encode_line_lossy(event);
  frame += "\n\n";
  return frame;
}

OrderedJson investigation_started(std::string_view investigation_id) {
  OrderedJson event = event_of_type("investigation.started");
  event["investigation_id"] = investigation_id;
  return event;
}

OrderedJson text_item_added() {
  OrderedJson event = response_event("response.output_item.added");
  event["output_index"] = 0;
  OrderedJson item = OrderedJson::object();
  item["type"] = "text";
  item["id"] = kTextItemId;
  item["text"] = "";
  event["item"] = std::move(item);
  return event;
}

OrderedJson text_delta(std::string_view text) {
  OrderedJson event = event_of_type("response.text.delta");
  event["delta"] = text;
  return event;
}

// Writes the same event as text_delta without building a JSON object. Only the delta text is
// escaped, appended after a fixed head. The reserve adds room for the quotes and closing bytes.
std::string text_delta_frame(std::string_view text) {
  constexpr std::string_view kHead = R"(data: {"type": "response.text.delta", "delta": )";
  std::string frame;
  frame.reserve(kHead.size() + text.size() + 8);
  frame += kHead;
  append_json_text_lossy(frame, text);
  frame += "}\n\n";
  return frame;
}

OrderedJson tool_call_added(std::string_view item_id, int output_index, std::string_view call_id, std::string_view name) {
  OrderedJson event = response_event("response.output_item.added");
  event["output_index"] = output_index;
  OrderedJson item = OrderedJson::object();
  item["type"] = "function_call";
  item["id"] = item_id;
  item["call_id"] = call_id;
  item["name"] = name;
  item["arguments"] = "";
  event["item"] = std::move(item);
  return event;
}

OrderedJson arguments_delta(std::string_view item_id, int output_index, std::string_view arguments) {
  OrderedJson event = arguments_event("response.function_call_arguments.delta", item_id, output_index);
  event["delta"] = arguments;
  return event;
}

OrderedJson arguments_done(std::string_view item_id, int output_index, std::string_view arguments) {
  OrderedJson event = arguments_event("response.function_call_arguments.done", item_id, output_index);
  event["arguments"] = arguments;
  return event;
}

// The output member is present only when an output is given.
OrderedJson tool_output_added(std::string_view call_id, std::string_view name, const std::optional<OrderedJson>& output) {
  OrderedJson event = tool_output_event("response.tool_output.added", call_id, name);
  if (output) event["output"] = *output;
  return event;
}

// Picks, in order: a non-null "error" member as it is, then stderr, then an integer exit code,
// then "Unknown error". For example, {"stderr": "not found\n", "exit_code": 1} gives "not found".
// A non-object result gives "Unknown error".
OrderedJson failure_error(const OrderedJson& result) {
  if (!result.is_object()) return "Unknown error";
  if (const auto error = result.find("error"); error != result.end() && !error->is_null()) return *error;
  // A command that ran and failed: its own error output, as the model reads
  // it in the result.
  if (const auto stderr_text = result.find("stderr"); stderr_text != result.end() && stderr_text->is_string()) {
    const std::string& text = stderr_text->get_ref<const std::string&>();
    // Trailing blanks and line ends are trimmed. A stderr of only whitespace falls through, so
    // {"stderr": " \n", "exit_code": 2} gives "Command exited with code 2".
    const auto end = text.find_last_not_of(" \t\r\n");
    if (end != std::string::npos) return text.substr(0, end + 1);
  }
  if (const auto code = result.find("exit_code"); code != result.end() && code->is_number_integer()) {
    return fmt::format("Command exited with code {}", code->get<int64_t>());
  }
  return "Unknown error";
}

// Only a boolean true counts. A missing member or {"success": "true"} is a failure.
bool result_succeeded(const OrderedJson& result) {
  return result.is_object() && result.contains("success") && result["success"].is_boolean() &&
         result["success"].get<bool>();
}

// A success shows the whole result indented; a failure shows only its error, as a one-line object.
std::string tool_output_chunk_text(const OrderedJson& result) {
  if (result_succeeded(result)) return encode_indented_lossy(result);

  OrderedJson failure = OrderedJson::object();
  failure["error"] = failure_error(result);
  return encode_line_lossy(failure);
}

OrderedJson tool_output_chunk(std::string_view call_id, std::string_view name, const OrderedJson& result,
                       std::string_view investigation_id, std::string_view line) {
  OrderedJson event = tool_output_event("response.tool_output.chunk", call_id, name);
  IndentedHead text;
  if (result_succeeded(result)) {
    // Written from the result's line text and cut as it is written: a result
    // of many megabytes is never held again as indented text.
    std::string own_line;
    if (line.empty()) {
      own_line = encode_line_lossy(result);
      line = own_line;
    }
    // text.size, not the head's length, is what the limit test below compares.
    text = indented_head_of_line(line, kToolOutputEventBytes);
  } else {
    text.head = tool_output_chunk_text(result);
    text.size = text.head.size();
  }
  // Within the limit the chunk is the whole text. Beyond it the chunk is a head of at most
  // kToolOutputHeadBytes, marked truncated, with the full size and a note. The investigation id is
  // added only when it is non-empty.
  if (text.size <= kToolOutputEventBytes) {
    event["chunk"] = std::move(text.head);
    return event;
  }
  // The head ends on a character boundary: never inside a UTF-8 sequence.
  const size_t head = utf8_head_length(text.head, kToolOutputHeadBytes);
  text.head.resize(head);
  event["chunk"] = std::move(text.head);
  event["truncated"] = true;
  event["size"] = text.size;
  event["note"] = cut_result_note(text.size, head);
  if (!investigation_id.empty()) event["investigation_id"] = investigation_id;
  return event;
}

OrderedJson tool_output_done(std::string_view call_id, std::string_view name, const std::optional<std::string>& tool_result) {
  OrderedJson event = tool_output_event("response.tool_output.done", call_id, name);
  if (tool_result) event["tool_result"] = *tool_result;
  return event;
}

// tool_args carries the arguments as text, not parsed JSON. "reason" appears only when it is
// non-empty.
OrderedJson approval_required(std::string_view approval_id, std::string_view name, std::string_view args_text,
                       std::string_view call_id, std::string_view reason) {
  OrderedJson event = event_of_type("approval_required");
  event["approval_id"] = approval_id;
  event["tool_name"] = name;
  event["tool_args"] = args_text;
  event["tool_call_id"] = call_id;
  event["message"] = "Approval required to execute tool: " + std::string(name);
  if (!reason.empty()) event["reason"] = reason;
  return event;
}

OrderedJson tool_call_waiting(std::string_view call_id, std::string_view name, const OrderedJson& waits_for,
                              std::string_view message) {
  OrderedJson event = event_of_type("tool_call_waiting");
  event["tool_call_id"] = call_id;
  event["tool_name"] = name;
  event["waits_for"] = waits_for;
  event["message"] = message;
  return event;
}

OrderedJson response_done(std::string_view investigation_id) {
  OrderedJson event = event_of_type("response.done");
  event["investigation_id"] = investigation_id;
  return event;
}

// A setup error puts its text under "error", and an approval record error puts it under "message".
// Neither event carries an error code or investigation id.
OrderedJson setup_error(std::string_view cause) {
  OrderedJson event = event_of_type("error");
  event["error"] = "Failed to initialize LLM client: " + std::string(cause);
  return event;
}

OrderedJson approval_record_error(std::string_view tool_name, std::string_view cause) {
  OrderedJson event = event_of_type("error");
  event["message"] = "Failed to create approval event for " + std::string(tool_name) + ": " + std::string(cause);
  return event;
}

// Only the provider "openai" gets the OpenAI wording; any other provider gets the Anthropic
// comparison lines.
std::string context_length_advice(std::string_view provider) {
  std::string advice =
      "💡 **Context limit exceeded!** Your conversation is too long for the current model. Consider:\n";
  if (provider == "openai") {
    advice += "• Switch to **GPT-4.1** (1M context) in Settings - it has the highest context window\n";
  } else {
    advice += "• Switch to **OpenAI GPT-4.1** (1M context) in Settings for much larger context\n";
  }
  advice += "• Or start a new investigation to clear the conversation history\n";
  if (provider == "openai") {
    advice += "• Current model context limits: GPT-4.1 (1M), GPT-5.2/GPT-5 (400K), GPT-4o (128K)";
  } else {
    advice += "• Anthropic models have 200K context, OpenAI GPT-4.1 has 1M context";
  }
  return advice;
}

OrderedJson context_too_long_error(std::string_view error_text, std::string_view provider,
                            std::string_view investigation_id) {
  // The error text comes first, then a blank line, then the advice. error_code marks the context
  // limit case apart from general_error, which has no code.
  OrderedJson event = event_of_type("error");
  event["error"] = std::string(error_text) + "\n\n" + context_length_advice(provider);
  event["error_code"] = kContextLengthErrorCode;
  event["investigation_id"] = investigation_id;
  return event;
}

std::string rate_limit_advice(const std::optional<std::string>& retry_after) {
  const std::string lead = "⏳ **Rate limit reached.** ";
  const std::string_view wait = retry_after ? std::string_view(*retry_after) : std::string_view();
  constexpr size_t kMaxSecondsDigits = 9;
  constexpr size_t kMaxShownDate = 64;
  // A retry_after made only of digits is read as seconds. At most 9 digits are parsed, which keeps
  // std::stol within a 32-bit long. "30" gives "Try again in 30 seconds.", "1" gives the singular,
  // and "1234567890" gives the generic wait.
  if (!wait.empty() && wait.find_first_not_of("0123456789") == std::string_view::npos) {
    if (wait.size() > kMaxSecondsDigits) return lead + "Wait a moment before trying again.";
    const long seconds = std::stol(std::string(wait));
    return lead + "Try again in " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
  }
  // Any other form, such as a date, is shown as given when it is 1 to 64 printable ASCII
  // characters. A control character, a longer text or an absent header gives the generic wait.
  const bool printable = std::all_of(wait.begin(), wait.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (!wait.empty() && wait.size() <= kMaxShownDate && printable) {
    return lead + "Try again after " + std::string(wait) + ".";
  }
  return lead + "Wait a moment before trying again.";
}

OrderedJson rate_limit_error(std::string_view error_text, const std::optional<std::string>& retry_after,
                      std::string_view investigation_id) {
  OrderedJson event = event_of_type("error");
  event["error"] = std::string(error_text) + "\n\n" + rate_limit_advice(retry_after);
  event["error_code"] = kRateLimitErrorCode;
  event["investigation_id"] = investigation_id;
  return event;
}

OrderedJson general_error(std::string_view error_text, std::string_view investigation_id) {
  OrderedJson event = event_of_type("error");
  event["error"] = error_text;
  event["investigation_id"] = investigation_id;
  return event;
}

// Matches when the provider's error code appears in the text, or when both "tokens" and "exceed"
// appear in any case. For example, "Input EXCEEDS the maximum tokens" matches.
bool is_context_length_error(std::string_view text) {
  if (text.find(kContextLengthErrorCode) != std::string_view::npos) return true;
  return contains_ignoring_case(text, "tokens") && contains_ignoring_case(text, "exceed");
}

}  // namespace morvane::worker::investigation_agent
