// The Grafana family's tools as the worker offers them: unlocked by the
// credentials entry "grafana", offered after the families of lower rank.
#include "families/grafana/tools/grafana_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson grafana_definitions();  // grafana_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily grafana_tool_family() {
  return {.offer_rank = 10,
          .credentials_key = "grafana",
          .label = "Grafana",
          .model_prefixes = {"grafana"},
          .registry = grafana_tool_registry(),
          .definitions = definitions::grafana_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
