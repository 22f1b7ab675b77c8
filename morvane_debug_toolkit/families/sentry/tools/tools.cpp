// The Sentry family's tools as the worker offers them: unlocked by the
// credentials entry "sentry", offered after the families of lower rank.
#include "families/sentry/tools/sentry_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson sentry_definitions();  // sentry_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily sentry_tool_family() {
  return {.offer_rank = 40,
          .credentials_key = "sentry",
          .label = "Sentry",
          .model_prefixes = {"sentry"},
          .registry = sentry_tool_registry(),
          .definitions = definitions::sentry_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
