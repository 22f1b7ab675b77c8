// Definitions of the Grafana and GitHub tools.
#include <string>

#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// This describes grafana_promql_query. It names grafana_fetch_datasources and grafana_promql_query
// by their underscored tool names, so renaming either tool means editing this text too.
constexpr std::string_view kPromqlDescription =
    "Execute a PromQL query in Grafana to retrieve time-series metrics.\n\n"
    "IMPORTANT: datasource_uid is REQUIRED. Before querying, call grafana_fetch_datasources, pick a datasource whose "
    "type is 'prometheus' and pass its uid as datasource_uid. The query fails without it.\n\n"
    "Workflow:\n"
    "1. Call grafana_fetch_datasources to list the available datasources.\n"
    "2. Take the uid of a datasource with type 'prometheus'.\n"
    "3. Call grafana_promql_query with your PromQL query and that datasource_uid.";

// It follows the same workflow as kPromqlDescription, but for datasources of type 'loki', and adds
// LogQL examples. The escaped quotes inside are label values in the example selectors and must
// stay balanced.
constexpr std::string_view kLokiDescription =
    "Execute a LogQL query against Grafana Loki to retrieve log data.\n\n"
    "IMPORTANT: datasource_uid is REQUIRED. Before querying, call grafana_fetch_datasources, pick a datasource whose "
    "type is 'loki' and pass its uid as datasource_uid. Without it the query fails with an invalid data source "
    "identifier error.\n\n"
    "Workflow:\n"
    "1. Call grafana_fetch_datasources to list the available datasources.\n"
    "2. Take the uid of a datasource with type 'loki'.\n"
    "3. Call grafana_loki_query with your LogQL query and that datasource_uid.\n\n"
    "LogQL examples:\n"
    "- {job=\"api\"}: all logs of the job 'api'\n"
    "- {job=\"api\", level=\"error\"}: error-level logs only\n"
    "- {job=\"api\"} |= \"error\": log lines containing 'error'\n"
    "- {job=\"api\"} | json | status >= 400: parse JSON log lines and keep those with a status of 400 or more\n\n"
    "Common labels: job, level, env, service, filename.";

constexpr std::string_view kDatasourceUidHint =
    "REQUIRED: uid of the datasource to query, taken from grafana_fetch_datasources.";

// This text is appended to both the commit and the merge descriptions by std::string
// concatenation, so both tools carry the same rules. The rules point callers to a 'suggestions'
// list in failed responses.
constexpr std::string_view kGithubErrorAndOwnerRules =
    "Error handling:\n"
    "- If the repository is not found, its name may be wrong: check the name before trying again.\n"
    "- If the branch is not found, retry with branch 'main', then 'master', or omit the branch to use the "
    "repository's default branch.\n"
    "- A failed response carries a 'suggestions' list with hints for the next attempt.\n\n"
    "Owner:\n"
    "- Leave owner empty to use the organization from the credentials (recommended).\n"
    "- Give an owner only when the repository belongs to another organization or user.\n"
    "- Never split a repository name into owner and name: for a repository named 'payments-gateway', pass "
    "repo='payments-gateway', not owner='payments' and repo='gateway'.";

// Used for the optional owner of the commit and merge tools; the pull request and release tools
// instead make owner mandatory and give it their own text.
constexpr std::string_view kGithubOwnerHint =
    "Optional: Repository owner (organization or user). Leave empty to use the organization from the credentials.";
constexpr std::string_view kGithubRepoHint = "Repository name, exactly as it is (for example 'payments-gateway').";
constexpr std::string_view kGithubBranchHint =
    "Optional: Branch name. Omit it to use the repository's default branch.";
// Shared by commits and merges, this text states a '7d' default, longer than the '1h' default the
// Grafana query tools state.
constexpr std::string_view kGithubDurationHint =
    "Optional: How far back to look, e.g. '1h', '24h', '7d'. Default is '7d'.";

}  // namespace

Json grafana_definitions() {
  Json result = Json::object();
  // datasource_uid carries kRequired, and its text repeats the REQUIRED note from
  // kPromqlDescription. start_time, end_time and duration are all optional, and this tool's texts
  // do not say which wins when both are given.
  result["grafana.promql_query"] = make_definition(
      "grafana_promql_query", kPromqlDescription,
      {{"query", ParamType::text, "PromQL query to execute, e.g. 'rate(http_requests_total[5m])'.", kRequired},
       {"datasource_uid", ParamType::text,
        "REQUIRED: uid of a Prometheus datasource (type 'prometheus'), taken from grafana_fetch_datasources.",
        kRequired},
       {"start_time", ParamType::text, "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z')."},
       {"end_time", ParamType::text, "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z')."},
       {"duration", ParamType::text, "Optional: Duration string (e.g., '5m', '1h', '1d'). Default is 1h."}});

  // The key says loki_datasource_query while the name is grafana_loki_query, so the key cannot be
  // derived from the name by turning an underscore into a dot. This tool also adds limit, with a
  // stated default of 100 lines.
  result["grafana.loki_datasource_query"] = make_definition(
      "grafana_loki_query", kLokiDescription,
      {{"query", ParamType::text, "LogQL query to execute, e.g. '{job=\"api\"} |= \"error\"'.", kRequired},
       {"datasource_uid", ParamType::text,
        "REQUIRED: uid of a Loki datasource (type 'loki'), taken from grafana_fetch_datasources.", kRequired},
       {"start_time", ParamType::text, "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z')."},
       {"end_time", ParamType::text, "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z')."},
       {"duration", ParamType::text, "Optional: Duration string (e.g., '5m', '1h', '1d'). Default is 1h."},
       {"limit", ParamType::integer, "Optional: Maximum number of log lines to return. Default is 100."}});

  // panel_titles is a mandatory list, and variables is the only ParamType::map parameter among
  // these definitions. Here the duration text, unlike the other Grafana queries, says duration
  // overrides start_time and end_time.
  result["grafana.query_dashboard_panels_with_variables"] = make_definition(
      "grafana_query_dashboard_panels_with_variables",
      "Query data from specific panels within a Grafana dashboard, optionally applying template variables. Requires "
      "Grafana host and API key.",
      {{"dashboard_uid", ParamType::text, "uid of the Grafana dashboard, e.g. from grafana_fetch_dashboards.",
        kRequired},
       {"panel_titles", ParamType::list, "Titles of the dashboard panels to query.", kRequired},
       {"variables", ParamType::map,
        "Optional: Template variable values by variable name, e.g. {\"env\": \"prod\", \"service\": \"checkout\"}."},
       {"start_time", ParamType::text, "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z')."},
       {"end_time", ParamType::text, "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z')."},
       {"duration", ParamType::text,
        "Optional: Duration string (e.g., '5m', '1h', '1d'). Overrides start/end time if both are provided."}});

  // Both parameters are optional: folder_id is an integer and query is free text matched against
  // titles.
  result["grafana.fetch_dashboards"] = make_definition(
      "grafana_fetch_dashboards",
      "List all Grafana dashboards. Use this to discover available dashboards and their UIDs.",
      {{"folder_id", ParamType::integer, "Optional: Only list the dashboards of this folder id."},
       {"query", ParamType::text, "Optional: Text to search for in dashboard titles."}});

  result["grafana.fetch_alert_rules"] = make_definition(
      "grafana_fetch_alert_rules", "List all Grafana alert rules. Use this to see configured alerts and their states.",
      {});

  // Takes no parameters. The PromQL and Loki descriptions send callers here first to get a
  // datasource uid.
  result["grafana.fetch_datasources"] = make_definition(
      "grafana_fetch_datasources",
      "List all Grafana datasources. Use this to discover available datasources and their UIDs for querying.", {});
  return result;
}

Json github_definitions() {
  Json result = Json::object();
  // The description is built at run time by joining a std::string prefix with
  // kGithubErrorAndOwnerRules, because two string_views cannot be added with +. Only repo carries
  // kRequired.
  result["github.fetch_recent_commits"] = make_definition(
      "github_fetch_recent_commits",
      std::string("Fetch recent commits from a GitHub repository. Makes a SINGLE attempt with exact parameters.\n\n") +
          std::string(kGithubErrorAndOwnerRules),
      {{"owner", ParamType::text, kGithubOwnerHint},
       {"repo", ParamType::text, kGithubRepoHint, kRequired},
       {"branch", ParamType::text, kGithubBranchHint},
       {"author", ParamType::text, "Optional: Only commits by this author (GitHub login or email address)."},
       {"duration", ParamType::text, kGithubDurationHint}});

  // Same parameters as the commit tool minus author, and the same appended rules.
  result["github.fetch_recent_merges"] = make_definition(
      "github_fetch_recent_merges",
      std::string(
          "Fetch recent merge commits from a GitHub repository. Makes a SINGLE attempt with exact parameters.\n\n") +
          std::string(kGithubErrorAndOwnerRules),
      {{"owner", ParamType::text, kGithubOwnerHint},
       {"repo", ParamType::text, kGithubRepoHint, kRequired},
       {"branch", ParamType::text, kGithubBranchHint},
       {"duration", ParamType::text, kGithubDurationHint}});

  // Here owner carries kRequired. The commit and merge tools instead leave it optional and say an
  // empty owner falls back to the organization from the credentials.
  result["github.list_pull_requests"] = make_definition(
      "github_list_pull_requests", "List pull requests from a GitHub repository.",
      {{"owner", ParamType::text, "Repository owner (organization or user).", kRequired},
       {"repo", ParamType::text, "Repository name.", kRequired},
       {"state", ParamType::text, "Optional: Pull request state: 'open', 'closed' or 'all'. Default is 'open'."},
       {"limit", ParamType::integer, "Optional: Maximum number of pull requests to return. Default is 30."}});

  // pr_number is an integer, and all three parameters are mandatory.
  result["github.get_pull_request"] = make_definition(
      "github_get_pull_request", "Get details of a specific pull request including files, comments, and reviews.",
      {{"owner", ParamType::text, "Repository owner (organization or user).", kRequired},
       {"repo", ParamType::text, "Repository name.", kRequired},
       {"pr_number", ParamType::integer, "Number of the pull request.", kRequired}});

  // The stated limit default is 10, against 30 for pull requests.
  result["github.list_releases"] = make_definition(
      "github_list_releases", "List releases from a GitHub repository.",
      {{"owner", ParamType::text, "Repository owner (organization or user).", kRequired},
       {"repo", ParamType::text, "Repository name.", kRequired},
       {"limit", ParamType::integer, "Optional: Maximum number of releases to return. Default is 10."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
