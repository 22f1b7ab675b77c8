// The Elasticsearch family's tools as the worker offers them: unlocked by the
// credentials entry "elasticsearch", offered after the families of lower rank.
#include "families/elastic/tools/elasticsearch_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson elasticsearch_definitions();  // elasticsearch_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily elastic_tool_family() {
  return {.offer_rank = 60,
          .credentials_key = "elasticsearch",
          .label = "Elasticsearch",
          .model_prefixes = {"elasticsearch"},
          .registry = elasticsearch_tool_registry(),
          .definitions = definitions::elasticsearch_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
