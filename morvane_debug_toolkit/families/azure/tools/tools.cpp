// The Azure family's tools as the worker offers them: unlocked by the
// credentials entry "azure", offered after the families of lower rank.
// Its tools have no definitions: they are never offered to the model, and
// run only when a caller names them.
#include "families/azure/tools/azure_tools.h"

namespace morvane::worker::tools::families {

ToolFamily azure_tool_family() {
  return {.offer_rank = 90,
          .credentials_key = "azure",
          .label = "Azure",
          .model_prefixes = {"azure"},
          .registry = azure_tool_registry()};
}

}  // namespace morvane::worker::tools::families
