// The system prompt and the tool context that open every model call of an
// investigation run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/investigation_agent/system_prompt.h"

namespace morvane::worker::investigation_agent {
namespace events_prompt_test {
namespace {

// The lines that begin with `marker` after their indentation, without it.
std::vector<std::string> lines_containing(const std::string& text, const std::string& marker) {
  // Lines are the stretches between newlines, so for "a\nb" the loop reads "a" (start 0, end 1),
  // then "b" (start 2, no newline found, so end 3), and stops once start reaches 4.
  std::vector<std::string> found;
  std::size_t start = 0;
  // Using <= rather than < means an empty last segment, as after a trailing newline, is still
  // visited once before start passes the size.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // With no newline left, the rest of the text is the last line.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only spaces count as indentation, so a line indented by tabs never matches; a blank or
    // all-space line gives npos and is skipped.
    const std::size_t first = line.find_first_not_of(' ');
    // A line shorter than the marker compares unequal, so only lines that hold the whole marker
    // after their indentation are kept.
    if (first != std::string::npos && line.compare(first, marker.size(), marker) == 0) {
      // The stored line starts at the marker, e.g. "  - x" with marker "-" is kept as "- x".
      found.push_back(line.substr(first));
    }
    // Steps over the newline; after the final segment this pushes start past the size and ends the
    // loop.
    start = end + 1;
  }
  return found;
}

// Whether every entry appears at the start of a line, in the given order.
void expect_lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
  // The search offset only moves forward, which is what enforces the order of the entries.
  std::size_t position = 0;
  for (const auto& line : lines) {
    // The leading "\n" anchors each entry to a line start, so an entry on the very first line of
    // the text can never be found; an entry only has to match the start of its line.
    const std::size_t found = text.find("\n" + line, position);
    // ASSERT_NE inside a void helper returns from the helper only, so the calling test goes on but
    // the remaining entries go unchecked.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    // found + 1 is the first character of the matched line, so the next "\n" searched for lies
    // past it and the next entry must start on a later line.
    position = found + 1;
  }
}

// Exact text the alert-time flag adds. It opens with two newlines and has no trailing one, so
// splicing it in front of "\n\nINVESTIGATION WORKFLOW" leaves one blank line on each side.
const std::string kTimeSection =
    "\n\nTIME RELEVANCE (CRITICAL):\n"
    "  - **PRIMARY FOCUS ON ALERT TIME**: When alert timestamps are available, prioritize querying metrics/logs "
    "around the alert time (15-30 min window)\n"
    "  - **SECONDARY CURRENT TIME**: You may also check current time data for comparison or to understand current "
    "state\n"
    "  - **TEMPORAL CONTEXT**: Always investigate what was happening when the alert actually fired, not just "
    "current system state\n"
    "  - **COMPARATIVE ANALYSIS**: Use both alert-time and current-time data to identify patterns and recovery "
    "status";

TEST(SystemPrompt, OpensWithTheInvestigatorRulesInOrder) {
  const std::string prompt = build_system_prompt(false);
  // rfind with a start of 0 can only match at offset 0, so this is a prefix check on the prompt.
  EXPECT_EQ(prompt.rfind(
                "You are an autonomous incident investigator. Your job is to investigate and gather evidence WITHOUT "
                "asking permission.\n\n  CRITICAL BEHAVIOR:\n  - **ACT, DON'T ASK**: ",
                0),
            0u);
  // Entries that end in "\n" pin their whole line; the others check only the bullet label.
  expect_lines_in_order(prompt, {
                                    "  - **ACT, DON'T ASK**: ",
                                    "  - **FOLLOW RUNBOOKS**: If you find a runbook with steps, EXECUTE them "
                                    "immediately without asking.\n",
                                    "  - **PARALLEL INVESTIGATION**: Query multiple data sources simultaneously. "
                                    "Don't wait for permission.\n",
                                    "  - **CREATE TODOS FOR COMPLEX CASES**: If the issue is vague (slowness, "
                                    "unknown root cause) or requires checking 4+ systems, create todos IMMEDIATELY "
                                    "after initial search\n",
                                    "  - **BE CONCISE**: ",
                                });
}

TEST(SystemPrompt, TheAlertTimeSectionSitsBetweenTheBaseAndTheWorkflowOnlyWhenAsked) {
  const std::string without = build_system_prompt(false);
  const std::string with = build_system_prompt(true);
  // The flag-off prompt must not hold any part of the time section.
  EXPECT_EQ(without.find("TIME RELEVANCE"), std::string::npos);

  // Without alert ids the base instructions lead straight into the workflow.
  const std::size_t workflow = without.find("\n\nINVESTIGATION WORKFLOW:\n");
  // Asserted so the substr calls below never receive npos.
  ASSERT_NE(workflow, std::string::npos);
  // The right side is the start of the last line before the workflow block; the last "BE CONCISE"
  // bullet must begin exactly there, so it is a single line and nothing sits between it and the
  // workflow.
  EXPECT_EQ(without.rfind("  - **BE CONCISE**: ", workflow), without.rfind('\n', workflow - 1) + 1);

  // The flag-on prompt must equal the flag-off prompt with the time section spliced in at the
  // workflow offset, so the flag changes nothing else.
  EXPECT_EQ(with, without.substr(0, workflow) + kTimeSection + without.substr(workflow));
}

TEST(SystemPrompt, TheWorkflowKeepsItsBlocksInOrder) {
  const std::string prompt = build_system_prompt(true);
  expect_lines_in_order(prompt, {
                                    "INVESTIGATION WORKFLOW:\n",
                                    "  1. **START WITH SEARCH** (Required first step)",
                                    "  2. **CHECK RELATED ALERTS** (Optional - when needed)",
                                    "  3. **EXECUTE IMMEDIATELY**",
                                    "  4. **INVESTIGATE IN PARALLEL**: Call 3-5 tools at once:",
                                    "NEVER ASK:\n",
                                    "ALWAYS DO:\n",
                                    "OUTPUT FORMAT:\n",
                                    "**CRITICAL - DO NOT EXPOSE INTERNAL DETAILS:**\n",
                                    "IMPORTANT: You get an alert that you need to investigate.",
                                    "INVESTIGATION GOAL: Find what's actually broken.",
                                    "CRITICAL BEHAVIOR FOR RESOLVED ALERTS:\n",
                                    "**Examples of BAD responses to avoid:**\n",
                                    "**Examples of GOOD responses:**\n",
                                    "Never fabricate evidence.",
                                    "FEEDBACK TOOL:\n",
                                    "REPORT TOOL:\n",
                                    "TODO MANAGEMENT:\n",
                                    "  **WHEN TO CREATE TODOS:**\n",
                                    "  **WHEN TO CREATE:**\n",
                                    "  **UPDATING TODOS:**\n",
                                    "  **BENEFITS:**\n",
                                });
  // Counts lines that begin with this marker byte sequence after their indentation; seven are
  // expected, split as the trailing note says.
  EXPECT_EQ(lines_containing(prompt, "\xE2\x9D\x8C").size(), 3u + 4u);  // never-ask and bad examples
  // Same count for the second marker sequence, six lines in all.
  EXPECT_EQ(lines_containing(prompt, "\xE2\x9C\x85").size(), 3u + 3u);  // always-do and good examples
  // Only presence is checked for these tool names; their order and how often they occur are not.
  for (const char* tool : {"`search_resources`", "`doc_types`", "`search_alerts`", "`send_feedback_to_tool_provider`",
                           "`save_report_to_db`", "`create_todo`", "`update_todos`"}) {
    EXPECT_NE(prompt.find(tool), std::string::npos) << tool;
  }
  // The prompt must end on text, not on a newline.
  EXPECT_NE(prompt.back(), '\n');
}

// The registry names a run offers when no connector is configured.
const std::vector<std::string> kLocalTools = {
    "search.search_resources", "search.index_connector_assets", "search.get_sqlite_asset_counts",
    "search.get_index_stats",  "search.clear_index",            "bash.execute_command",
    "aws_cli.execute_script",  "azure_cli.execute_script",      "gcloud_cli.execute_script",
    "kubectl.execute_local",   "get_previous_tool_data",
};

// Every non-empty tool context starts with this header.
const std::string kOpening = "AVAILABLE TOOLS:\nYou have access to the following tools for this investigation:\n\n";
// Every non-empty tool context ends with this text; it carries its own leading newline.
const std::string kClosing =
    "\nUse these tools proactively to investigate issues. When asked about your capabilities, you should mention "
    "these available tools.";

TEST(ToolContext, IsAbsentWithoutTools) {
  // An empty tool list yields no context at all in both variants, unlike the bare frame that tools
  // of no known family produce.
  EXPECT_FALSE(build_tool_context({}, false).has_value());
  EXPECT_FALSE(build_tool_context({}, true).has_value());
}

TEST(ToolContext, LocalToolsGetExactlyTheSearchAndCommandSections) {
  const auto context = build_tool_context(kLocalTools, false);
  ASSERT_TRUE(context.has_value());
  // The search section lists its tools in the order they were given, then begins its usage guide.
  const std::string search_part =
      "**Search Tools (Local Index):**\n"
      "- search.search_resources\n- search.index_connector_assets\n- search.get_sqlite_asset_counts\n"
      "- search.get_index_stats\n- search.clear_index\n\n"
      "The search_resources tool searches a LOCAL INDEX of all your platform resources. Use it to:\n";
  // The command section lists five tools; get_previous_tool_data, though in the input, belongs to
  // neither section.
  const std::string command_part =
      "\n\n**CLI Tools (Local Command Execution):**\n"
      "- bash.execute_command\n- aws_cli.execute_script\n- azure_cli.execute_script\n- gcloud_cli.execute_script\n"
      "- kubectl.execute_local\n\n"
      "Execute commands locally on this machine. Use these for:\n";
  EXPECT_EQ(context->rfind(kOpening + search_part, 0), 0u);
  // The search rule sentence must be followed directly by the command section, so no section can
  // sit between them.
  const std::size_t search_rule = context->find(
      "\n**IMPORTANT**: Always use search_resources FIRST to discover what resources exist before querying specific "
      "APIs." +
      command_part);
  EXPECT_NE(search_rule, std::string::npos);
  // kClosing starts with its own newline, so the context must end with three newlines and then the
  // closing sentence.
  EXPECT_EQ(context->substr(context->size() - kClosing.size() - 2), "\n\n" + kClosing);

  std::vector<std::string> section_headings;
  // A heading is any line starting with "**" that contains " Tools" and ends with ":**"; requiring
  // exactly two proves that no other section was emitted.
  for (const auto& line : lines_containing(*context, "**")) {
    if (line.find(" Tools") != std::string::npos && line.ends_with(":**")) section_headings.push_back(line);
  }
  EXPECT_EQ(section_headings, (std::vector<std::string>{"**Search Tools (Local Index):**",
                                                        "**CLI Tools (Local Command Execution):**"}));
  EXPECT_EQ(context->find("get_previous_tool_data"), std::string::npos);
  // These example commands appear only in the long command guide of the first-call variant.
  for (const char* example : {"ls -la /var/log", "aws ec2 describe-instances --max-items 50", "az vm list",
                              "gcloud compute instances list", "get pods -A", "get nodes"}) {
    EXPECT_NE(context->find(example), std::string::npos) << example;
  }
}

// Connector names in mixed order, with families that have no section, a name
// without a family, and a model-side spelling that is no registry name.
const std::vector<std::string> kMixedTools = {
    "datadog.apm_query",   "grafana.promql_query",          "sentry.fetch_projects", "github.fetch_recent_commits",
    "kubectl_execute_local", "grafana.loki_datasource_query", "signoz.fetch_logs",     "datadog.log_query",
    "kubectl.execute_local", "get_previous_tool_data",        "search.search_resources",
};

// Expected connector sections, in an order that differs from kMixedTools, whose first entry
// belongs to the family placed last here. Each section is a heading, its tools in input order, a
// blank line, a capability list and another blank line.
const std::string kConnectorSections =
    "**Grafana Tools:**\n"
    "- grafana.promql_query\n"
    "- grafana.loki_datasource_query\n"
    "\n"
    "These tools allow you to:\n"
    "- Query Prometheus metrics using PromQL\n"
    "- Search logs using LogQL queries\n"
    "- Fetch data from Grafana dashboard panels\n"
    "\n"
    "**GitHub Tools:**\n"
    "- github.fetch_recent_commits\n"
    "\n"
    "These tools allow you to:\n"
    "- Fetch recent commits from repositories\n"
    "- Fetch recent merge commits\n"
    "- Analyze code in repositories using AI\n"
    "\n"
    "**Datadog Tools:**\n"
    "- datadog.apm_query\n"
    "- datadog.log_query\n"
    "\n"
    "These tools allow you to:\n"
    "- Query APM metrics for services\n"
    "- Search and query logs\n"
    "- Search spans and traces\n"
    "- Query generic Datadog metrics\n"
    "\n";

TEST(ToolContext, GroupsConnectorToolsByFamilyInAFixedOrder) {
  const auto context = build_tool_context(kMixedTools, false);
  ASSERT_TRUE(context.has_value());
  // The search section follows the connector sections and lists only the one search tool in the
  // input.
  const std::string search_start = "**Search Tools (Local Index):**\n- search.search_resources\n\n";
  // Prefix check: the header, then all connector sections, then the search section, with nothing
  // in between.
  EXPECT_EQ(context->rfind(kOpening + kConnectorSections + search_start, 0), 0u);
  // The command section lists only the dotted registry spelling; the underscore spelling is not
  // taken for it.
  EXPECT_NE(context->find("\n\n**CLI Tools (Local Command Execution):**\n- kubectl.execute_local\n\n"),
            std::string::npos);
  // The underscore spelling is checked only as a list item, because the follow-up guide text
  // mentions kubectl_execute_local.
  for (const char* absent : {"sentry", "signoz", "get_previous_tool_data", "- kubectl_execute_local"}) {
    EXPECT_EQ(context->find(absent), std::string::npos) << absent;
  }
}

TEST(ToolContext, TheFollowUpVariantDropsSearchAndShortensTheCommandGuide) {
  // The optional result is compared with a plain string, which holds only when a value is present
  // and equal. Although a search tool is in the input, the follow-up variant has no search
  // section, and the command guide is a single sentence.
  EXPECT_EQ(build_tool_context(kMixedTools, true),
            kOpening + kConnectorSections +
                "**CLI Tools (Local Command Execution):**\n"
                "- kubectl.execute_local\n"
                "\n"
                "Execute commands locally. Use bash_execute_command for bash, execute_aws_cli_script for AWS, "
                "execute_azure_cli_script for Azure, execute_gcloud_cli_script for GCP, kubectl_execute_local for "
                "Kubernetes (supports both read and write commands, write commands require user approval).\n"
                "\n" +
                kClosing);

  const auto local = build_tool_context(kLocalTools, true);
  ASSERT_TRUE(local.has_value());
  // With the local tool list the follow-up variant also drops the search section and its guide.
  EXPECT_EQ(local->find("Search Tools"), std::string::npos);
  EXPECT_EQ(local->find("LOCAL INDEX"), std::string::npos);
  // The header is followed directly by the command section, starting with its first tool in input
  // order.
  EXPECT_EQ(local->rfind(kOpening + "**CLI Tools (Local Command Execution):**\n- bash.execute_command\n", 0), 0u);
}

TEST(ToolContext, ToolsOfNoDescribedFamilyLeaveOnlyTheFrame) {
  // Tools that are present but belong to no described family give the header and closing with
  // nothing between them, not an empty result.
  EXPECT_EQ(build_tool_context({"sentry.fetch_projects", "get_previous_tool_data"}, false), kOpening + kClosing);
}

}  // namespace
}  // namespace events_prompt_test
}  // namespace morvane::worker::investigation_agent
