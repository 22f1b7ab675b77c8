// The fixed instructions every model call of an investigation run starts
// with: the system prompt (how to investigate) and the tool context (the
// offered tools grouped by family, with a short guide per family).
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvane::worker::investigation_agent {

//! The system prompt: the base instructions, the section on alert time when
//! `with_alert_time_section` (the request names alerts), then the workflow.
std::string build_system_prompt(bool with_alert_time_section);

//! The tool context for `available_tools` (registry names, in the order they
//! are offered): one section for each known family (Grafana, GitHub, Datadog,
//! the local search index, the local command tools) that has at least one of
//! them, listing its names and what they are for. Other families and names
//! without a family get no section. The follow-up variant (for the calls
//! after tools ran) leaves out the search section and shortens the command
//! guide. Empty when `available_tools` is empty.
std::optional<std::string> build_tool_context(const std::vector<std::string>& available_tools, bool follow_up);

}  // namespace morvane::worker::investigation_agent
