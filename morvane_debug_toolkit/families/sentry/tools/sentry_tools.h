// The error-tracker tools: one issue with its latest event, a sample of recent
// events behind a search, the project list, and issue queries.
//
// Each runs on the family's Connector (the organisation's API key and slug)
// with the model's arguments as one JSON object (others are ignored). Each
// builds a fresh manager and processor and answers {"success": true,
// "data", echo fields} or {"success": false, "error", echo fields}; none
// throws. A TEXT result that begins with one of the family's failure
// texts ("Failed to fetch", "Error while executing", "Error executing") is a
// failure with that text; a not-found text stays a success.
//
// Thread: each call blocks its thread until the vendor answers.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! sentry.fetch_issue_info: `issue_id` (required); window the last 24 h.
//! Echoes `issue_id`.
OrderedJson execute_sentry_fetch_issue_info(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! sentry.fetch_recent_events: `project_slug` (required), `query`,
//! `duration` (else the last hour), `limit` (100, the most events read in
//! detail). Echoes `project_slug` and `query`; failures `project_slug`.
OrderedJson execute_sentry_fetch_recent_events(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! sentry.fetch_projects: the organisation's projects. Echoes `org_slug`.
OrderedJson execute_sentry_fetch_projects(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! sentry.query_issues: `project_slug` (required), `query`, `status` (echoed
//! only), `duration` (else the last 24 h), `limit` (100). Echoes
//! `project_slug`, `query` and `status`; failures `project_slug`.
OrderedJson execute_sentry_query_issues(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The four tools, in the order in which they are offered.
FamilyToolRegistry sentry_tool_registry();

}  // namespace morvane::worker::tools
