// The AWS tools: a CloudWatch metric, a Logs Insights query, alarms, ECS
// clusters, an ECS task's logs and a cost analysis. Registered, not offered
// to the model.
//
// Each runs on the family's CLOUDWATCH Connector (the key pair and region)
// with the model's arguments as one JSON object (others are ignored). The
// window is `duration` back from now, else `start_time` and `end_time` (ISO
// 8601), else the last hour (the cost analysis: the last 7 days). Each
// builds a fresh manager and processor and answers
// {"success": true, "data", echo fields} or {"success": false, "error",
// echo fields}; none throws. Keys never appear in an answer or the log.
//
// Thread: each call blocks its thread until AWS answers.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! aws.cloudwatch_metric_query: `metric_name` and `namespace` (required),
//! `dimensions` ({name: value}), `statistic` ("Average"), `period` (300).
//! Echoes `metric_name`, `namespace`.
OrderedJson execute_aws_cloudwatch_metric_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! aws.cloudwatch_log_query: `log_group_name` and `query` (Logs Insights,
//! required), `limit` (100: at most that many rows are answered). Echoes
//! `log_group_name`, `query`.
OrderedJson execute_aws_cloudwatch_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! aws.cloudwatch_fetch_alarms: `alarm_name_prefix`, `state_value` (OK,
//! ALARM, INSUFFICIENT_DATA), both optional.
OrderedJson execute_aws_cloudwatch_fetch_alarms(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! aws.ecs_list_clusters: every cluster of the region.
OrderedJson execute_aws_ecs_list_clusters(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! aws.ecs_get_task_logs: `cluster_name` (required), `task_id`,
//! `container_name`, `limit` (100 lines per container). Echoes
//! `cluster_name`, `task_id`.
OrderedJson execute_aws_ecs_get_task_logs(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! aws.cost_analysis: `granularity` ("DAILY"), `duration` (its UTC dates)
//! else `start_date` and `end_date` (YYYY-MM-DD), `group_by` (one
//! dimension, a list or a text; SERVICE when absent), `filter_service`.
//! Echoes `granularity`, `start_date`, `end_date`.
OrderedJson execute_aws_cost_analysis(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The six tools.
FamilyToolRegistry aws_tool_registry();

}  // namespace morvane::worker::tools
