// Building blocks of the tool definitions, shared by the files that define
// each family's tools. Private to worker/tools.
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
Json make_definition(std::string_view llm_name, std::string_view description, std::initializer_list<Param> params);

// Each returns an object of its tools' definitions keyed by registry name.
Json grafana_definitions();
Json github_definitions();
Json datadog_definitions();
Json sentry_definitions();
Json signoz_definitions();
Json elasticsearch_definitions();
Json postgresql_definitions();
Json gcp_definitions();
Json search_definitions();
Json command_tool_definitions();
Json previous_tool_data_definition();

}  // namespace morvane::worker::tools::definitions
