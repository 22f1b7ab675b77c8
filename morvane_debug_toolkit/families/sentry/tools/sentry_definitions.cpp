// Definitions of the Sentry tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

// Builds the map from each Sentry tool's registry key to its model-facing definition, made by
// make_definition from a model name, a description and a parameter list. The four keys are the
// same as in sentry_tool_registry, while each model name writes the dot as an underscore. Only the
// parameters marked kRequired are required.
OrderedJson sentry_definitions() {
  OrderedJson result = OrderedJson::object();
  result["sentry.fetch_issue_info"] = make_definition(
      "sentry_fetch_issue_info", "Fetch Sentry issue details by ID.",
      {{"issue_id", ParamType::text, "Id of the Sentry issue.", kRequired}});

  // `duration` takes the shared kDuration text instead of its own description, and `limit` is an
  // integer that the executor clamps to the range 1 to 1000, with 100 when it is absent.
  result["sentry.fetch_recent_events"] = make_definition(
      "sentry_fetch_recent_events", "Fetch recent events from Sentry with optional search query.",
      {{"project_slug", ParamType::text, "Slug of the Sentry project, e.g. from sentry_fetch_projects.", kRequired},
       {"query", ParamType::text, "Optional: Sentry search query, e.g. 'level:error'."},
       {"duration", ParamType::text, kDuration},
       {"limit", ParamType::integer, "Optional: Maximum number of events to return."}});

  // The empty list is deliberate: the organisation comes from the connection's connector, not from
  // the model's arguments.
  result["sentry.fetch_projects"] =
      make_definition("sentry_fetch_projects", "List all Sentry projects in the organization.", {});

  // `status` is declared for the model, but execute_sentry_query_issues only echoes it and never
  // sets it on the task.
  result["sentry.query_issues"] = make_definition(
      "sentry_query_issues", "Query Sentry issues with filters.",
      {{"project_slug", ParamType::text, "Slug of the Sentry project, e.g. from sentry_fetch_projects.", kRequired},
       {"query", ParamType::text, "Optional: Sentry search query, e.g. 'is:unresolved level:error'."},
       {"status", ParamType::text, "Optional: Issue status: 'unresolved', 'resolved' or 'ignored'."},
       {"duration", ParamType::text, kDuration},
       {"limit", ParamType::integer, "Optional: Maximum number of issues to return."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
