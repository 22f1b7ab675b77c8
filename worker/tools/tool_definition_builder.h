// Building blocks of the tool definitions, shared by the files that define
// the local tools' and each tool family's definitions
// (morvane_debug_toolkit/families/<family>/tools/). Private to the tools layer.
#pragma once

#include <initializer_list>
#include <string_view>

#include "worker/json_encoding.h"

namespace morvane::worker::tools::definitions {

enum class ParamType { text, integer, boolean, list, map, object };

struct Param {
  std::string_view name;
  ParamType type;
  std::string_view description;
  bool required = false;
};

inline constexpr bool kRequired = true;

//! One definition: {"type": "function", "function": {"name", "description",
//! "parameters"}}, the properties in the given order and `required` listing
//! the required ones in that order.
OrderedJson make_definition(std::string_view llm_name, std::string_view description, std::initializer_list<Param> params);

// Time-window wordings that several families' parameters share.
inline constexpr std::string_view kDuration = "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'.";
inline constexpr std::string_view kStart = "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z').";
inline constexpr std::string_view kEnd = "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z').";

inline constexpr std::string_view kWindowDuration =
    "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'. Takes precedence over start_time and "
    "end_time.";
inline constexpr std::string_view kWindowStart =
    "Optional: Start time in ISO 8601 format (e.g. '2024-01-15T10:00:00Z'). Give it together with end_time.";
inline constexpr std::string_view kWindowEnd =
    "Optional: End time in ISO 8601 format (e.g. '2024-01-15T11:00:00Z'). Give it together with start_time.";

// Each returns an object of the local tools' definitions keyed by registry name.
OrderedJson search_definitions();
OrderedJson command_tool_definitions();
OrderedJson previous_tool_data_definition();

}  // namespace morvane::worker::tools::definitions
