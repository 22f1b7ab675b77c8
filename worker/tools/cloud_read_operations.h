// The cloud operations that run without the user's approval: one row per
// operation, each known to print no secret, token, environment variable,
// user data, connection string, pre-shared key, certificate or configuration
// value, and to write no file. Every operation not listed here asks.
//
// A row is the words that name the operation, as the program is called with
// them (lower case, exact; no prefixes). Rows marked `table_only` print the
// whole resource, secrets included, in a chosen format (--format json shows
// an instance's metadata, a service's environment, a cluster's credentials):
// they run unasked only in their default table, without --format or --flatten.
//
// Before adding a row, read what the operation prints in every format. When
// in doubt, leave it out: it then asks.
#pragma once

#include <array>
#include <string_view>

namespace morvane::worker::tools {

struct CloudReadOperation {
  std::string_view path;       // group or service words, blank-separated
  std::string_view operation;  // the command or operation word
  bool table_only = false;     // gcloud: no --format or --flatten
};

// aws SERVICE OPERATION.
// Left out, among others: lambda list-functions and get-function
// (environment), ecs describe-task-definition and describe-tasks (environment
// and overrides), ec2 describe-vpn-connections (pre-shared keys),
// describe-instance-attribute and describe-launch-template-versions (user
// data), autoscaling describe-launch-configurations (user data),
// cloudformation describe-stacks and describe-stack-events (outputs,
// parameters, resource properties), cloudtrail lookup-events (request
// parameters), eks describe-cluster (certificate), cognito-idp
// describe-user-pool-client (client secret), appconfig get-configuration
// (writes a file).
inline constexpr auto kAwsReadOperations = std::to_array<CloudReadOperation>({
    {"autoscaling", "describe-auto-scaling-groups"},
    {"autoscaling", "describe-scaling-activities"},
    {"cloudwatch", "describe-alarm-history"},
    {"cloudwatch", "describe-alarms"},
    {"cloudwatch", "get-metric-data"},
    {"cloudwatch", "get-metric-statistics"},
    {"cloudwatch", "list-metrics"},
    {"dynamodb", "list-tables"},
    {"ec2", "describe-availability-zones"},
    {"ec2", "describe-instance-status"},
    {"ec2", "describe-instances"},
    {"ec2", "describe-regions"},
    {"ec2", "describe-security-groups"},
    {"ec2", "describe-subnets"},
    {"ec2", "describe-volumes"},
    {"ec2", "describe-vpcs"},
    {"ecs", "describe-clusters"},
    {"ecs", "describe-services"},
    {"ecs", "list-clusters"},
    {"ecs", "list-services"},
    {"ecs", "list-tasks"},
    {"eks", "list-clusters"},
    {"eks", "list-nodegroups"},
    {"elbv2", "describe-load-balancers"},
    {"elbv2", "describe-target-groups"},
    {"elbv2", "describe-target-health"},
    {"health", "describe-events"},
    {"logs", "describe-log-groups"},
    {"logs", "describe-log-streams"},
    {"logs", "filter-log-events"},
    {"logs", "get-log-events"},
    {"logs", "get-query-results"},
    {"logs", "tail"},
    {"rds", "describe-db-clusters"},
    {"rds", "describe-db-instances"},
    {"s3", "ls"},
    {"sts", "get-caller-identity"},
});

// gcloud GROUP... COMMAND, optionally after `alpha` or `beta`.
// Left out, among others: container clusters describe (the cluster's
// credentials), run services describe (environment), compute instances
// describe (metadata, startup scripts), functions (environment), secrets,
// config list and auth describe (configuration and tokens), monitoring
// channels (notification credentials), pubsub subscriptions (push endpoints).
inline constexpr auto kGcloudReadOperations = std::to_array<CloudReadOperation>({
    {"auth", "list"},
    {"compute firewall-rules", "list"},
    {"compute instances", "list", true},
    {"compute networks", "list"},
    {"compute regions", "list"},
    {"compute zones", "list"},
    {"container clusters", "list", true},
    {"container node-pools", "list", true},
    {"logging logs", "list"},
    {"logging", "read"},
    {"monitoring dashboards", "list"},
    {"monitoring policies", "list"},
    {"projects", "list"},
    {"run services", "list", true},
    {"sql instances", "list", true},
});

// az GROUP... COMMAND.
// Left out, among others: webapp (settings, auth), network vpn-connection
// (shared keys), appconfig kv (values, Key Vault references), keyvault,
// storage account keys, monitor activity-log list (request bodies), monitor
// metrics alert (webhook properties), aks (cluster profiles), vmss.
inline constexpr auto kAzReadOperations = std::to_array<CloudReadOperation>({
    {"account", "list"},
    {"account", "show"},
    {"group", "list"},
    {"monitor log-analytics", "query"},
    {"monitor metrics", "list"},
    {"monitor metrics", "list-definitions"},
    {"network nsg", "list"},
    {"network vnet", "list"},
    {"resource", "list"},
    {"vm", "list"},
});

}  // namespace morvane::worker::tools
