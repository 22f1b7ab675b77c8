// Definitions of the local resource search, the local command tools and
// get_previous_tool_data.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// This describes execute_aws_cli_script. Its four numbered rules are repeated in short form in
// kAwsCommandHint, so changing a rule means editing both constants.
constexpr std::string_view kAwsDescription =
    "Execute AWS CLI commands locally using your configured AWS credentials. IMPORTANT: Read-only commands ONLY.\n\n"
    "Rules:\n"
    "1. S3: never list a large bucket with '--recursive'. Always pass '--max-keys 100' and a '--prefix' to narrow "
    "the listing.\n"
    "2. JMESPath queries (--query): guard against null arrays with the '|| `[]`' form, e.g. "
    "'Reservations[].Instances[] || `[]`', or convert values with to_string().\n"
    "3. Discovery first: list resources before querying a single one, e.g. list the CloudFront distributions "
    "before getting one by its id.\n"
    "4. Log groups: check that a log group exists by describing log groups with a name prefix before querying it.";

// The JMESPath examples put backquoted literals inside escaped double quotes, so the backquotes
// and the \" pairs must stay balanced when this is edited.
constexpr std::string_view kAwsCommandHint =
    "The AWS CLI command to run; the leading 'aws' may be left out. Read-only commands only. Never use "
    "'--recursive' on large S3 buckets: pass '--max-keys 100' with a '--prefix'. Guard JMESPath queries against "
    "null arrays with '|| `[]`' or to_string(). List resources before querying one, and describe log groups by "
    "name prefix before querying them. Examples: "
    "'aws ec2 describe-instances --query \"Reservations[].Instances[].InstanceId || `[]`\"', "
    "'aws s3api list-objects-v2 --bucket my-bucket --prefix logs/2024/ --max-keys 100', "
    "'aws logs describe-log-groups --log-group-name-prefix /aws/lambda/checkout'.";

// The grep limit it states (default 100, at most 500) matches kDefaultGrepLimit and kMaxGrepLimit
// in the executor, which turns limit 800 into 500. The executor's logging ranks a line range ahead
// of a pattern, and a pattern ahead of a plain view.
constexpr std::string_view kPreviousToolDataDescription =
    "Retrieve data from a previous tool call result.\n\n"
    "Use it when you need an earlier tool result that is no longer shown in full, instead of calling the original "
    "tool again.\n\n"
    "Budget: each call returns up to 25k tokens. Make at most 2-3 calls per turn and never 5 or more; narrow the "
    "output with pattern or a line range instead of repeating calls.\n\n"
    "Finding the tool_call_id: a compacted result ends with a placeholder such as \"[Data compacted - ...] ... "
    "[ID: call_abc123]\" or \"[LARGE OUTPUT - ...] ... [ID: call_abc123]\"; pass the part after 'ID: ' inside the "
    "brackets. For a placeholder that stands for a result of this tool itself, use the SOURCE tool_call_id it "
    "names.\n\n"
    "Modes:\n"
    "1. View (tool_call_id only): the full output with line numbers, up to 25k tokens; a larger output comes back "
    "as evenly spaced samples.\n"
    "2. Grep (pattern): the lines matching a regular expression, with their line numbers. Case-insensitive unless "
    "case_sensitive is true; invert_match returns the lines that do not match, like grep -v; limit caps the number "
    "of matches (default 100, at most 500).\n"
    "3. Read range (start_line, end_line): the lines from start_line to end_line, 1-indexed.\n\n"
    "Typical workflow: view the output to learn its shape, grep for what you need, then read the lines around the "
    "matches.\n\n"
    "Examples:\n"
    "- View: {\"tool_call_id\": \"call_abc123\"}\n"
    "- Grep: {\"tool_call_id\": \"call_abc123\", \"pattern\": \"error|timeout\"}\n"
    "- Grep without noise: {\"tool_call_id\": \"call_abc123\", \"pattern\": \"healthcheck\", \"invert_match\": "
    "true, \"limit\": 50}\n"
    "- Read range: {\"tool_call_id\": \"call_abc123\", \"start_line\": 120, \"end_line\": 180}";

}  // namespace

// This builds the same search_resources definition under the same key as the Json version with the
// Elasticsearch, PostgreSQL and GCP definitions, but into an OrderedJson. The two texts only stay
// alike if they are edited together.
OrderedJson search_definitions() {
  OrderedJson result = OrderedJson::object();
  result["search.search_resources"] = make_definition(
      "search_resources",
      "Search across all platform resources (dashboards, panels, services, monitors, infrastructure components) "
      "using a local search index. Use this FIRST to discover relevant dashboards, services, or monitors before "
      "querying specific APIs. Returns matching resources with metadata.",
      {{"query", ParamType::text, "Search text, e.g. 'checkout latency' or 'payments database'."},
       {"doc_types", ParamType::list,
        "Optional: Document types to include: 'dashboard', 'panel', 'service', 'monitor', 'infra_component', "
        "'datasource'."},
       {"platforms", ParamType::list,
        "Optional: Platforms to include, e.g. 'grafana', 'datadog', 'kubernetes', 'github', 'signoz', 'sentry', "
        "'aws'."},
       {"category", ParamType::text,
        "Optional: Category of infrastructure components: 'dashboards', 'services', 'monitors', 'infrastructure', "
        "'logs', 'metrics' or 'datasources'."},
       {"limit", ParamType::integer, "Optional: Maximum number of results to return. Default is 20."}});
  return result;
}

// Five command tools are defined here. Their keys name the family before the dot, but the tool
// names do not all follow that key: aws_cli.execute_script is named execute_aws_cli_script.
OrderedJson command_tool_definitions() {
  OrderedJson result = OrderedJson::object();
  // remote_server is accepted, but its own text says the command always runs on this machine.
  result["bash.execute_command"] = make_definition(
      "bash_execute_command",
      "Execute bash commands locally. Use this to run shell commands, scripts, or system operations. Common use "
      "cases: check disk space, view logs, check service status, run diagnostic commands, execute system maintenance "
      "tasks.",
      {{"command", ParamType::text, "The bash command to run, e.g. 'df -h' or 'tail -n 100 /var/log/syslog'.",
        kRequired},
       {"remote_server", ParamType::text,
        "Optional: Accepted for compatibility only; the command always runs on this machine."}});

  // The description and the command text come from the two constants above; command is the only
  // parameter.
  result["aws_cli.execute_script"] = make_definition(
      "execute_aws_cli_script", kAwsDescription, {{"command", ParamType::text, kAwsCommandHint, kRequired}});

  // The Azure and gcloud definitions mirror each other: one mandatory command whose text lets the
  // leading 'az' or 'gcloud' be left out.
  result["azure_cli.execute_script"] = make_definition(
      "execute_azure_cli_script",
      "Execute Azure CLI (az) commands locally using your configured Azure credentials. Perfect for running Azure "
      "CLI commands to query resources, check configurations, or troubleshoot Azure infrastructure. IMPORTANT: you "
      "are only allowed to run read only commands. Do NOT RUN ANY WRITE OR STATE CHANGE COMMANDS.",
      {{"command", ParamType::text,
        "The Azure CLI command to run; the leading 'az' may be left out. Read-only commands only, e.g. 'az vm list "
        "--output table'.",
        kRequired}});

  result["gcloud_cli.execute_script"] = make_definition(
      "execute_gcloud_cli_script",
      "Execute Google Cloud CLI (gcloud) commands locally using your configured GCP credentials. Perfect for running "
      "gcloud commands to query resources, check configurations, or troubleshoot GCP infrastructure. IMPORTANT: you "
      "are only allowed to run read only commands. Do NOT RUN ANY WRITE OR STATE CHANGE COMMANDS.",
      {{"command", ParamType::text,
        "The gcloud command to run; the leading 'gcloud' may be left out. Read-only commands only, e.g. 'gcloud "
        "compute instances list'.",
        kRequired}});

  // It is the only command tool here whose description allows write commands, and only after user
  // approval. Its command must leave out the 'kubectl' prefix, unlike the cloud CLIs where the
  // prefix is optional. namespace and context are optional extras.
  result["kubectl.execute_local"] = make_definition(
      "kubectl_execute_local",
      "Execute kubectl commands using your local kubeconfig (~/.kube/config). Supports both read commands (get, "
      "describe, logs, top) and write commands (apply, create, delete, patch, scale, rollout, set, label, annotate, "
      "etc.). Write commands require user approval before execution. Dangerous operations like deleting namespaces "
      "are blocked.",
      {{"command", ParamType::text,
        "The kubectl command without the 'kubectl' prefix, e.g. 'get pods' or 'logs deploy/api --tail=100'.",
        kRequired},
       {"namespace", ParamType::text, "Optional: Namespace to run the command in."},
       {"context", ParamType::text, "Optional: Kubeconfig context to use. Defaults to the current context."}});
  return result;
}

// The key and the tool name are the same string here, unlike the dotted keys of the other
// definitions.
OrderedJson previous_tool_data_definition() {
  OrderedJson result = OrderedJson::object();
  // Only tool_call_id carries kRequired. pattern selects grep mode and start_line or end_line
  // select range mode; these are the same argument names the executor reads to build its query.
  result["get_previous_tool_data"] = make_definition(
      "get_previous_tool_data", kPreviousToolDataDescription,
      {{"tool_call_id", ParamType::text, "Id of the earlier tool call, from the [ID: ...] part of its placeholder.",
        kRequired},
       {"pattern", ParamType::text, "Optional: Regular expression to grep for (case-insensitive by default)."},
       {"case_sensitive", ParamType::boolean, "Optional: Match pattern case-sensitively. Default is false."},
       {"invert_match", ParamType::boolean,
        "Optional: Return the lines that do NOT match pattern, like grep -v. Default is false."},
       {"limit", ParamType::integer, "Optional: Maximum number of matching lines in grep mode. Default 100, max 500."},
       {"start_line", ParamType::integer, "Optional: First line to read (1-indexed)."},
       {"end_line", ParamType::integer,
        "Optional: Last line to read (1-indexed, inclusive). To the end when omitted."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
