// The code host's tools: recent commits and recent merges of a repository's
// branch.
//
// Each runs on the family's Connector (token and organisation) with the
// model's arguments as one JSON object (others are ignored). An empty owner
// becomes the organisation; repositories are always read under the
// organisation. Each builds a fresh manager and processor and answers
// {"success": true, "data", "owner", "repo", "branch"} or {"success": false,
// "error", "owner", "repo", "branch", "suggestions"}; none throws.
//
// Thread: each call blocks its thread until the code host answers.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! github.fetch_recent_commits: `repo` (required), `owner`, `branch`,
//! `author`, `duration` (default "7d").
OrderedJson execute_github_fetch_recent_commits(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! github.fetch_recent_merges: `repo` (required), `owner`, `branch`,
//! `duration` (default "7d"; the merges are not cut to it).
OrderedJson execute_github_fetch_recent_merges(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The two tools, in the order in which they are offered.
FamilyToolRegistry github_tool_registry();

}  // namespace morvane::worker::tools
