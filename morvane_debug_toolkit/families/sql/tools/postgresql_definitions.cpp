// Definition of the PostgreSQL tool.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

// Builds the tool catalogue with a single entry, keyed "postgresql.sql_query", whose only required
// parameter is query.
OrderedJson postgresql_definitions() {
  OrderedJson result = OrderedJson::object();
  // The defaults for database, timeout and read-only appear only in the description text; nothing
  // in this function applies them.
  result["postgresql.sql_query"] = make_definition(
      "postgresql_sql_query", "Execute a SQL query against PostgreSQL.",
      {{"query", ParamType::text, "SQL query to execute.", kRequired},
       {"database", ParamType::text, "Optional: Database to query. The configured database when omitted."},
       {"timeout_seconds", ParamType::integer, "Query timeout in seconds. Defaults to 30."},
       {"read_only", ParamType::boolean, "If true, only allow read-only queries. Defaults to true."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
