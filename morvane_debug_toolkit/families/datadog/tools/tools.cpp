// The Datadog family's tools as the worker offers them: unlocked by the
// credentials entry "datadog", offered after the families of lower rank.
#include "families/datadog/tools/datadog_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson datadog_definitions();  // datadog_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily datadog_tool_family() {
  return {.offer_rank = 30,
          .credentials_key = "datadog",
          .label = "Datadog",
          .model_prefixes = {"datadog"},
          .registry = datadog_tool_registry(),
          .definitions = definitions::datadog_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
