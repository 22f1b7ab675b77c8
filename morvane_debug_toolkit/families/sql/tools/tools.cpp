// The PostgreSQL family's tools as the worker offers them: unlocked by the
// credentials entry "postgres", offered after the families of lower rank.
#include "families/sql/tools/postgresql_tools.h"

namespace morvane::worker::tools {

namespace definitions {
OrderedJson postgresql_definitions();  // postgresql_definitions.cpp
}  // namespace definitions

namespace families {

ToolFamily sql_tool_family() {
  return {.offer_rank = 70,
          .credentials_key = "postgres",
          .label = "PostgreSQL",
          .model_prefixes = {"postgresql"},
          .registry = postgresql_tool_registry(),
          .definitions = definitions::postgresql_definitions()};
}

}  // namespace families

}  // namespace morvane::worker::tools
