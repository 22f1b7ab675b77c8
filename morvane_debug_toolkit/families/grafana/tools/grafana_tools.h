// The Grafana tools: PromQL and LogQL through a Grafana server's data
// sources, a dashboard's panels with template variables, and the lists of
// dashboards, alert rules and data sources.
//
// Each runs on the family's Connector (host and API key, certificate checks
// on) with the model's arguments as one JSON object (others are ignored).
// Each builds a fresh manager and processor and answers {"success": true,
// "data", echo fields} or {"success": false, "error", echo fields, maybe
// "suggestions"}; none throws. A task's TEXT
// result whose output holds "error" in any case ("error rate" included) is a
// failure with that text.
//
// Thread: each call blocks its thread until Grafana answers; calls may run at
// once from several threads.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "core/framework/source_manager.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! grafana.promql_query: `query` and `datasource_uid` (both required),
//! `start_time`, `end_time`, `duration`. Echoes `query`; failures also
//! `datasource_uid`.
OrderedJson execute_grafana_promql_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! grafana.loki_datasource_query: `query` and `datasource_uid` (both
//! required), `start_time`, `end_time`, `duration`, `limit` (the most log
//! lines). Echoes as the PromQL tool.
OrderedJson execute_grafana_loki_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! grafana.query_dashboard_panels_with_variables: `dashboard_uid` (required),
//! `panel_titles` (titles in any case, each of which must name a panel of the
//! dashboard) and/or `panel_id`, `variables` (object of template values),
//! `start_time`, `end_time`, `duration`. Without titles and ids every panel
//! runs. Echoes `dashboard_uid` and `panel_id` (and `panel_titles` when
//! given).
OrderedJson execute_grafana_dashboard_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! grafana.fetch_dashboards: `folder_id`, `query` (part of the title, any
//! case). Data: the matching search hits, or [] when Grafana gave none.
OrderedJson execute_grafana_fetch_dashboards(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! grafana.fetch_alert_rules: the alert rules over the last hour.
OrderedJson execute_grafana_fetch_alert_rules(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! grafana.fetch_datasources: the data sources as Grafana lists them.
OrderedJson execute_grafana_fetch_datasources(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The six tools, in the order in which they are offered.
FamilyToolRegistry grafana_tool_registry();

//! A task's outcome as a tool result: the shaped results as `data` with
//! `echo`, or, when a TEXT output holds "error", a failure with that text and
//! `failure_echo`.
OrderedJson grafana_task_answer(toolkit::TaskOutcome outcome, const OrderedJson& echo, const OrderedJson& failure_echo);

}  // namespace morvane::worker::tools
