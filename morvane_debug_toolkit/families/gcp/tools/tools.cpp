// The Google Cloud family's tools as the worker offers them: unlocked by the
// credentials entry "gcp", offered after the families of lower rank.
#include "families/gcp/tools/gcp_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson gcp_definitions();  // gcp_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily gcp_tool_family() {
  return {.offer_rank = 100,
          .credentials_key = "gcp",
          .label = "GCP",
          .model_prefixes = {"gcp"},
          .registry = gcp_tool_registry(),
          .definitions = definitions::gcp_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
