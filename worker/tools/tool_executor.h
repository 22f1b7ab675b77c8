// Runs one tool call of the investigation agent and answers its tool result.
//
// The name may be an LLM tool name or a registry name (tool_registry.h). A
// connector family's tool gets the connection fields of its credentials
// entry; the search and command tools get the model's arguments alone;
// get_previous_tool_data reads back a stored tool output. Every failure on
// the way (credentials missing, a name nothing holds, a tool function that
// throws) is answered as {"success": false, "error": text, "tool_name": name},
// never thrown. Results of the tool functions pass through unchanged.
//
// Thread: the executor keeps no state of its own; calls may run at once
// from several threads, each blocking its thread until the tool returns.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "worker/context_compaction/context_compaction.h"
#include "worker/json_encoding.h"
#include "worker/tools/tool_call.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! Reads a stored tool output for get_previous_tool_data; answers with an
//! `error` member (and `hint`, `available_tool_call_ids`) on failure.
using ToolDataReader = std::function<OrderedJson(std::string_view investigation_id, std::string_view tool_call_id,
                                          const context_compaction::ToolDataQuery& query)>;

class ToolExecutor {
 public:
  //! The registries of tool_catalog() and the compaction store's reader.
  ToolExecutor();
  ToolExecutor(ToolCatalog catalog, ToolDataReader read_tool_data);

  //! Runs `call`: the tool its `registry_name` names (a search tool only by
  //! `name`, as received), with its parsed `arguments`; failures name the
  //! tool by `name`. Arguments that are not an object are refused, and so
  //! is a call that carries a refusal (answered with its text).
  //! - `credentials`: the credentials mapping, one entry per connector; null
  //!   counts as empty. The connection fields read from an entry are set
  //!   over model arguments of the same name.
  //! - `investigation_id`: needed by get_previous_tool_data only.
  //! - `offered`: the registry names offered to the model in this run. When
  //!   given, any other tool but get_previous_tool_data is refused with
  //!   "Tool not offered in this investigation: <name>". Callers that run an
  //!   approved stored call leave it out.
  OrderedJson execute(const ToolCall& call, const OrderedJson& credentials,
               std::optional<std::string_view> investigation_id = std::nullopt,
               std::optional<std::span<const std::string>> offered = std::nullopt) const;

  //! execute of ToolCall::named(tool_name, tool_args): `tool_args` an object,
  //! null for none.
  OrderedJson execute(std::string_view tool_name, const OrderedJson& tool_args, const OrderedJson& credentials,
               std::optional<std::string_view> investigation_id = std::nullopt,
               std::optional<std::span<const std::string>> offered = std::nullopt) const;

 private:
  OrderedJson dispatch(const ToolCall& call, const OrderedJson& credentials,
                std::optional<std::string_view> investigation_id,
                std::optional<std::span<const std::string>> offered) const;

  ToolCatalog catalog_;
  ToolDataReader read_tool_data_;
};

//! ToolExecutor::execute on the worker's own registries and store.
OrderedJson execute_tool(const ToolCall& call, const OrderedJson& credentials,
                  std::optional<std::string_view> investigation_id = std::nullopt,
                  std::optional<std::span<const std::string>> offered = std::nullopt);
OrderedJson execute_tool(std::string_view tool_name, const OrderedJson& tool_args, const OrderedJson& credentials,
                  std::optional<std::string_view> investigation_id = std::nullopt,
                  std::optional<std::span<const std::string>> offered = std::nullopt);

}  // namespace morvane::worker::tools
