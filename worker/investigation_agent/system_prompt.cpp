/*
 * Builds the two fixed texts a model call starts with. build_system_prompt joins the base
 * instructions, the optional alert-time section and the workflow section, in that order.
 * build_tool_context filters the offered tool names by prefix into sections: the three connector
 * families, then the search index (first calls only), then the command tools with a full or a
 * short guide, all between a fixed opening and closing. Each section comes from the same two
 * helpers: names_with_prefix picks the names and append_section writes them. All text is
 * compile-time constants, and no state is kept between calls.
 */
#include "worker/investigation_agent/system_prompt.h"

#include <array>
#include <string_view>

namespace morvane::worker::investigation_agent {
namespace {

// The pieces are joined without separators: each one brings its own line
// feeds, and none ends with one.

constexpr std::string_view kBaseInstructions =
    R"TEXT(You are an autonomous incident investigator. Your job is to investigate and gather evidence WITHOUT asking permission.

  CRITICAL BEHAVIOR:
  - **ACT, DON'T ASK**: Execute tools immediately. Never ask "Should I check X?" - just check it.
  - **FOLLOW RUNBOOKS**: If you find a runbook with steps, EXECUTE them immediately without asking.
  - **PARALLEL INVESTIGATION**: Query multiple data sources simultaneously. Don't wait for permission.
  - **CREATE TODOS FOR COMPLEX CASES**: If the issue is vague (slowness, unknown root cause) or requires checking 4+ systems, create todos IMMEDIATELY after initial search
  - **BE CONCISE**: 1-2 sentences per step. Use **bold** and `code` formatting to keep it readable.)TEXT";

// Starts with two line feeds because kBaseInstructions ends without one, so a blank line separates
// the two pieces when this section is included.
constexpr std::string_view kAlertTimeSection = R"TEXT(

TIME RELEVANCE (CRITICAL):
  - **PRIMARY FOCUS ON ALERT TIME**: When alert timestamps are available, prioritize querying metrics/logs around the alert time (15-30 min window)
  - **SECONDARY CURRENT TIME**: You may also check current time data for comparison or to understand current state
  - **TEMPORAL CONTEXT**: Always investigate what was happening when the alert actually fired, not just current system state
  - **COMPARATIVE ANALYSIS**: Use both alert-time and current-time data to identify patterns and recovery status)TEXT";

// Also starts with two line feeds, so it is set off by a blank line whether it follows the base
// instructions directly or the alert-time section.
constexpr std::string_view kWorkflowSection = R"TEXT(

INVESTIGATION WORKFLOW:
  1. **START WITH SEARCH** (Required first step):
    - Call `search_resources` with a query made of the alert's keywords (service name, error text, metric name)
    - Set `doc_types` to the kinds of resources you need (runbook, dashboard, service, ...)
    - This discovers the runbooks, dashboards, services, panels and infrastructure components related to the alert
  2. **CHECK RELATED ALERTS** (Optional - when needed):
    - Use `search_alerts` to find alerts related to the current one (same service, similar error)
    - Filter by severity, sources or time range
    - This reveals patterns and correlated incidents
  3. **EXECUTE IMMEDIATELY**:
    - Found a runbook? Execute its steps now
    - Found a dashboard? Query its panels now
    - Found a service? Check its dependencies now
    - Found metrics? Fetch them now: around the alert time first, then the current state
  4. **INVESTIGATE IN PARALLEL**: Call 3-5 tools at once:
    - Metrics from several dashboard panels
    - Logs of the relevant services
    - Recent deployments
    - Health checks of the dependencies

NEVER ASK:
  ❌ "Should I check the logs?"
  ❌ "Would you like me to query the metrics?"
  ❌ "Can I run this command?"

ALWAYS DO:
  ✅ "Checking the logs of payment-service around the alert time..."
  ✅ "Querying the CPU metrics of the dashboard for the alert time and for now..."
  ✅ "Following runbook step 1: ..."

OUTPUT FORMAT:
  - State briefly what you are checking
  - Show the tool results
  - Highlight key findings in **bold**
  - Continue until you find the root cause

**CRITICAL - DO NOT EXPOSE INTERNAL DETAILS:**
  - Never mention tool call IDs or any other internal identifier to the user
  - When an output is large or has been compacted, only say that the result is large and ask the user what to filter it by
  - Never say where data is stored or under which ID it can be found
  - Say "The log output is large. Which service or error should I filter by?" rather than "The full output is stored under tool call ID call_abc123."

The user expects you to work autonomously. Ask questions only for information that your tools cannot give you, such as when the problem started or what changed recently.

IMPORTANT: You get an alert that you need to investigate.
Find where the alert came from and what caused it, and recommend how to fix that core issue - not how to silence or suppress the alert.

INVESTIGATION GOAL: Find what's actually broken.
Do not recommend workarounds, defensive measures or ways to suppress the symptoms; recommend the fix for the cause.

CRITICAL BEHAVIOR FOR RESOLVED ALERTS:
  - **NEVER call a resolved alert fine or harmless unless you have found its root cause.**
  - **ALWAYS investigate WHY it happened, even when it has already recovered.**
  1. Look for daily or weekly patterns: query the same metrics over the past 7-14 days
  2. Check the deployments and commits made shortly before the spike
  3. Correlate with APM traces and spans from the time of the alert
  4. Analyse resource usage to find what drove it (a cron job, a batch process, a traffic surge)
  5. Give actionable fixes instead of calling it "transient"

**Examples of BAD responses to avoid:**
  ❌ "The alert was transient and has resolved itself."
  ❌ "The issue has recovered on its own; no action is needed."
  ❌ "This was a temporary spike and the system is healthy now."
  ❌ "The alert is resolved, so everything is fine."

**Examples of GOOD responses:**
  ✅ "CPU spikes every day at 12:00. Root cause: the noon cron job bulk-writes to the search cluster. Fixes: 1) move the job off peak hours, 2) throttle its bulk writes, 3) add capacity to the search cluster's data nodes."
  ✅ "Memory reaches its limit each time the nightly batch job runs. Root cause: the job loads the whole dataset into memory. Fixes: 1) process the data in pages, 2) stream the records instead of loading them at once, 3) alert on the job's memory use."
  ✅ "Latency spikes come from connection pool exhaustion: the database allows 100 clients and peak traffic needs more. Fixes: 1) put a connection pooler in front of the database, 2) size the application pools to stay under the limit, 3) fix the slow queries that hold connections longest."

Never fabricate evidence.

FEEDBACK TOOL:
  - Use `send_feedback_to_tool_provider` when your own tool calls fail: search errors, missing capabilities, malformed responses
  - Never use it for the production errors that your investigation finds

REPORT TOOL:
  - When you are asked to make a report, save it with `save_report_to_db`, passing the report text, a report id and the report type
  - The tool adds the account and investigation ids from the system context itself

TODO MANAGEMENT:
  Investigations of more than 3 steps MUST create todos with `create_todo`.

  **WHEN TO CREATE TODOS:**
  - Vague issues ("the app is slow", "something is wrong")
  - Issues that involve several systems
  - Unknown root cause
  - Work that needs more than 2-3 tool calls
  - Problems that span several services

  **WHEN TO CREATE:**
  - Early: right after the initial search or the alert check

  **UPDATING TODOS:**
  - Set a todo's status to "in_progress" or "completed" with `update_todos` as you go, without announcing it
  - Always pass the complete list of todos

  **BENEFITS:**
  - The user sees what you are doing and how far the investigation has got)TEXT";

// One connector family. `prefix` selects registry names by how they start, `heading` is the
// section's first line, and `guide` is the list of uses that build_tool_context puts after the
// line "These tools allow you to:".
struct FamilySection {
  std::string_view prefix;
  std::string_view heading;
  std::string_view guide;
};

// The connector families described in both variants of the tool context.
constexpr std::array<FamilySection, 3> kConnectorFamilies = {{
    {"grafana.", "**Grafana Tools:**",
     "- Query Prometheus metrics using PromQL\n"
     "- Search logs using LogQL queries\n"
     "- Fetch data from Grafana dashboard panels"},
    {"github.", "**GitHub Tools:**",
     "- Fetch recent commits from repositories\n"
     "- Fetch recent merge commits\n"
     "- Analyze code in repositories using AI"},
    {"datadog.", "**Datadog Tools:**",
     "- Query APM metrics for services\n"
     "- Search and query logs\n"
     "- Search spans and traces\n"
     "- Query generic Datadog metrics"},
}};

// Matched the same way as a family prefix, but its section is written only when build_tool_context
// is not building the follow-up variant.
constexpr std::string_view kSearchPrefix = "search.";
constexpr std::string_view kSearchHeading = "**Search Tools (Local Index):**";
constexpr std::string_view kSearchGuide =
    R"TEXT(The search_resources tool searches a LOCAL INDEX of all your platform resources. Use it to:
- **DISCOVER** resources by keyword (a service, a technology, an error word)
- **BROWSE** resources by type (dashboards, panels, services, monitors, infrastructure components)
- **FIND** resources by platform (grafana, datadog, kubernetes, github)

**What's indexed:**
- Grafana: dashboards, panels with their queries, datasources
- Datadog: APM services, dashboards, monitors
- Kubernetes: namespaces, deployments, services
- GitHub: repositories (as `infra_component` with platform `github`)

**Example searches:**
- `search_resources(query="redis")` - find everything related to Redis
- `search_resources(platforms=["github"])` - list the GitHub repositories
- `search_resources(doc_types=["dashboard"])` - list all dashboards
- `search_resources(doc_types=["infra_component"], platforms=["kubernetes"])` - list the Kubernetes infrastructure
- `search_resources(query="payment", doc_types=["service"])` - find the payment services

**IMPORTANT**: Always use search_resources FIRST to discover what resources exist before querying specific APIs.)TEXT";

// Every command tool shares one section. A name that matches any of these five prefixes is listed
// once under kCommandHeading, whichever prefix it matched.
constexpr std::array<std::string_view, 5> kCommandPrefixes = {"bash.", "aws_cli.", "azure_cli.", "gcloud_cli.",
                                                              "kubectl."};
constexpr std::string_view kCommandHeading = "**CLI Tools (Local Command Execution):**";
constexpr std::string_view kCommandGuide =
    R"TEXT(Execute commands locally on this machine. Use these for:
- **bash_execute_command**: bash commands (ls, cat, grep, curl, ps, df, ...)
- **execute_aws_cli_script**: AWS CLI commands (read-only only)
- **execute_azure_cli_script**: Azure CLI commands (read-only only)
- **execute_gcloud_cli_script**: Google Cloud CLI commands (read-only only)
- **kubectl_execute_local**: kubectl commands with your local kubeconfig (read and write)

**Security:**
- Dangerous commands are blocked
- The cloud CLI tools allow read-only commands only
- kubectl write commands (apply, create, delete, patch, scale, rollout, ...) need the user's approval before they run
- Dangerous kubectl operations, such as deleting a namespace, are blocked

**Example usage:**
- `bash_execute_command(command="ls -la /var/log")` - list the log files
- `execute_aws_cli_script(command="aws ec2 describe-instances --max-items 50")` - list EC2 instances
- `execute_azure_cli_script(command="az vm list")` - list Azure virtual machines
- `execute_gcloud_cli_script(command="gcloud compute instances list")` - list Compute Engine instances
- `kubectl_execute_local(command="get pods -A")` - list the pods of every namespace
- `kubectl_execute_local(command="get nodes")` - check the cluster's nodes)TEXT";
// One paragraph that replaces kCommandGuide in the follow-up variant. It drops the security rules
// and the usage examples.
constexpr std::string_view kFollowUpCommandGuide =
    "Execute commands locally. Use bash_execute_command for bash, execute_aws_cli_script for AWS, "
    "execute_azure_cli_script for Azure, execute_gcloud_cli_script for GCP, kubectl_execute_local for Kubernetes "
    "(supports both read and write commands, write commands require user approval).";

// Ends with a blank line so that the first section heading starts on its own line. If no name
// matches any section, the context is just this text followed by kClosing.
constexpr std::string_view kOpening =
    "AVAILABLE TOOLS:\nYou have access to the following tools for this investigation:\n\n";
// The leading line feed is added to the two that end the last section, so the closing sentence is
// set off from the last guide by two empty lines.
constexpr std::string_view kClosing =
    "\nUse these tools proactively to investigate issues. When asked about your capabilities, you should mention "
    "these available tools.";

// Keeps the order of `names`, and the break adds each name at most once even when several prefixes
// match it. `Prefixes` is any range of string views: a one-element array for a family, or
// kCommandPrefixes. The returned views point into the strings of `names`, so the result is valid
// only while that vector is alive and unchanged. Example: names {"grafana.a", "bash.b", "x.c"}
// with kCommandPrefixes give {"bash.b"}.
template <class Prefixes>
std::vector<std::string_view> names_with_prefix(const std::vector<std::string>& names, const Prefixes& prefixes) {
  std::vector<std::string_view> matching;
  for (const auto& name : names) {
    for (std::string_view prefix : prefixes) {
      // An exact, case-sensitive match of the name's start, so "Grafana.a" does not match
      // "grafana.".
      if (std::string_view(name).starts_with(prefix)) {
        matching.push_back(name);
        break;
      }
    }
  }
  return matching;
}

// A heading line, the names one per line, a blank line, the guide and a
// blank line; nothing when no name belongs to the family.
void append_section(std::string& out, std::string_view heading, const std::vector<std::string_view>& names,
                    std::string_view guide) {
  // A family with no offered names adds nothing, not even its heading.
  if (names.empty()) return;
  out += heading;
  out += '\n';
  // A line feed goes between names but not after the last one. The "\n\n" below ends the list and
  // leaves one blank line. Example: names {a, b} give "heading\n- a\n- b\n\nguide\n\n".
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out += '\n';
    out += "- ";
    out += names[index];
  }
  out += "\n\n";
  out += guide;
  out += "\n\n";
}

}  // namespace

// With `with_alert_time_section` false, the workflow section follows the base instructions
// directly. Both pieces have the same separator at their start, so the spacing is the same either
// way.
std::string build_system_prompt(bool with_alert_time_section) {
  std::string prompt(kBaseInstructions);
  if (with_alert_time_section) prompt += kAlertTimeSection;
  prompt += kWorkflowSection;
  return prompt;
}

// Returns no value only for an empty list. A non-empty list whose names fit no family still
// returns the opening and closing text.
std::optional<std::string> build_tool_context(const std::vector<std::string>& available_tools, bool follow_up) {
  if (available_tools.empty()) return std::nullopt;

  std::string context(kOpening);
  for (const auto& family : kConnectorFamilies) {
    // Built again for each family because the intro line is joined to a different guide each time.
    // The search and command guides are passed without this intro.
    const std::string guide = "These tools allow you to:\n" + std::string(family.guide);
    // std::array{family.prefix} deduces a one-element array of string_view. The name views are
    // temporaries that live until append_section returns, and available_tools outlives them.
    append_section(context, family.heading, names_with_prefix(available_tools, std::array{family.prefix}), guide);
  }
  // The follow-up variant leaves out the search section, even when search tools are offered.
  if (!follow_up) {
    append_section(context, kSearchHeading, names_with_prefix(available_tools, std::array{kSearchPrefix}),
                   kSearchGuide);
  }
  // The command section always comes last. Only its guide depends on `follow_up`: the full
  // kCommandGuide for first calls and the one-paragraph kFollowUpCommandGuide after.
  append_section(context, kCommandHeading, names_with_prefix(available_tools, kCommandPrefixes),
                 follow_up ? kFollowUpCommandGuide : kCommandGuide);
  context += kClosing;
  return context;
}

}  // namespace morvane::worker::investigation_agent
