// The GitHub family's tools as the worker offers them: unlocked by the
// credentials entry "github", offered after the families of lower rank.
#include "families/github/tools/github_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson github_definitions();  // github_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily github_tool_family() {
  return {.offer_rank = 20,
          .credentials_key = "github",
          .label = "GitHub",
          .model_prefixes = {"github"},
          .registry = github_tool_registry(),
          .definitions = definitions::github_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
