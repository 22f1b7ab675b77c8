// The function-calling definitions offered to the model, one per tool, in
// the OpenAI Chat Completions form:
//   {"type": "function", "function": {"name": LLM tool name, "description",
//    "parameters": {"type": "object", "properties": {...}, "required": [...]}}}
// Each property is {"type", "description"}; an array adds "items"
// {"type": "string"}; the map-valued `variables` adds "additionalProperties"
// {"type": "string"}. Defaults and allowed values are told in the
// descriptions; the schema carries none.
//
// Thread: built once on first use, read-only after; safe from any thread.
#pragma once

#include <string_view>

#include "worker/json_encoding.h"

namespace morvane::worker::tools {

//! Every definition keyed by registry name: the local tools' and every tool
//! family's (ToolFamily::definitions), 52 members in a fixed order. Some
//! registry entries have none (the AWS and Azure connector tools and the
//! search maintenance tools) and three GitHub definitions have no registry
//! entry; neither kind is ever offered. Throws std::logic_error when two
//! sources define one name or a name of the fixed order has no definition.
const OrderedJson& tool_definitions();

//! The definition of `registry_name`, or null when it has none.
const OrderedJson* find_tool_definition(std::string_view registry_name);

}  // namespace morvane::worker::tools
