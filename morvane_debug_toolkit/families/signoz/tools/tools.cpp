// The SigNoz family's tools as the worker offers them: unlocked by the
// credentials entry "signoz", offered after the families of lower rank.
#include "families/signoz/tools/signoz_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson signoz_definitions();  // signoz_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily signoz_tool_family() {
  return {.offer_rank = 50,
          .credentials_key = "signoz",
          .label = "SignOz",
          .model_prefixes = {"signoz"},
          .registry = signoz_tool_registry(),
          .definitions = definitions::signoz_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
