// One tool call of the investigation agent as the approval gate and the
// executor both take it: its names resolved and its arguments parsed once,
// so that the call judged is the call that runs.
//
// Thread: plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/json_encoding.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

struct ToolCall {
  std::string id;             //!< the model's tool call id ("" when absent)
  std::string model_name;     //!< as the model wrote it
  std::string name;           //!< see ResolvedToolName::name
  std::string registry_name;  //!< see ResolvedToolName::registry_name
  //! The arguments as the model wrote them: what approval records, pending
  //! signatures and logs keep.
  std::string arguments_text;
  //! `arguments_text` parsed; empty text counts as {}. None when the text is
  //! not a JSON object, or when the call is refused: such a call is never
  //! run.
  std::optional<OrderedJson> arguments;
  //! Why the call is refused before the approval gate judges it: the text
  //! its tool result carries. Set when its arguments hold a character that
  //! could make what the user is shown differ from what runs
  //! (hidden_character), or by the agent for a call past the number one
  //! answer may ask for. A refused call is never judged nor run.
  std::optional<std::string> refusal;
  //! Set by the approval gate (judge_call) on a call it lets run unasked
  //! after judging its command word by word: the exact words that start,
  //! walled. The tool runs these and never reads the text again.
  std::optional<std::vector<std::string>> judged_argv;
  //! Set by the approval gate on a call it asks about, when it can say why
  //! (a bash command that is not a known read, walls that cannot start): the
  //! card tells the user.
  std::string approval_reason;
  //! The user approved this exact call: it runs as the text its card showed.
  bool approved = false;

  //! From a stream item {id, type, function {name, arguments}}. Arguments
  //! that are not text are taken as their JSON text.
  static ToolCall from_stream(const OrderedJson& item);

  //! From a stored pending entry {tool_call_id, tool_name, tool_args}, the
  //! stored format of calls that wait for a decision.
  static ToolCall from_record(const OrderedJson& entry);

  //! A call handed over by `name` alone, a registry name or a model-side
  //! spelling that normalize_tool_name knows (the fixed name table is not
  //! applied: the name is taken as past it), with `arguments` as a value: an
  //! object, or null for none; text is parsed as from_stream parses it; any
  //! other value counts as not an object.
  static ToolCall named(std::string_view name, const OrderedJson& arguments);

  //! Marks the call refused with `text`; its arguments are dropped.
  void refuse(std::string text);
};

//! The first character of `text` that may hide or reorder what is shown of
//! it: a C0 control other than tab and line feed, DEL, a C1 control, or a
//! bidirectional formatting character (U+061C, U+200E, U+200F,
//! U+202A-U+202E, U+2066-U+2069). `text` is valid UTF-8.
std::optional<uint32_t> hidden_character(std::string_view text);

//! The refusal for arguments holding a hidden_character in any key or text
//! value, at any depth; none when they hold none.
std::optional<std::string> hidden_character_refusal(const OrderedJson& arguments);

}  // namespace morvane::worker::tools
