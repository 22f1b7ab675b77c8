/*
 * Collects AWS account metadata for the toolkit: CloudWatch metrics, log groups, saved Logs
 * Insights queries, alarms, dashboards, RDS instances with their databases, ECS clusters and
 * tasks, and EC2 instances. Each extract_ method builds a new AWSBoto3ApiProcessor for one service
 * through processor() and reads the listings page by page under a WalkBound that limits how many
 * items are admitted. Results go into a CollectedModels keyed by resource name, log group, region
 * or namespace. Most methods run inside guarded_extraction with a model type and an error prefix;
 * extract_metric and extract_dashboard_by_name wrap log_function_call directly. Dashboard bodies
 * become flat metric descriptions through cloudwatch_dashboard_metrics and parse_metric.
 */
#include "families/aws/cloudwatch_metadata_extractor.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

using extractors::list_of;
using extractors::member_at;
using extractors::text_at;

// The list is a function-local static built on the first call, and its string_views point at
// literals that live for the whole program. extract_metric walks the namespaces in this order.
const std::vector<std::string_view>& cloudwatch_metric_namespaces() {
  static const std::vector<std::string_view> namespaces = {
      "AWS/AmplifyHosting",
      "AWS/ApiGateway",
      "AWS/AppFlow",
      "AWS/MGN",
      "AWS/AppRunner",
      "AWS/AppStream",
      "AWS/AppSync",
      "AWS/Athena",
      "AWS/RDS",
      "AWS/Backup",
      "AWS/Bedrock",
      "AWS/Billing",
      "AWS/Braket/By Device",
      "AWS/CertificateManager",
      "AWS/ACMPrivateCA",
      "AWS/Chatbot",
      "AWS/ChimeVoiceConnector",
      "AWS/ChimeSDK",
      "AWS/ClientVPN",
      "AWS/CloudFront",
      "AWS/CloudHSM",
      "AWS/CloudSearch",
      "AWS/CloudTrail",
      "ApplicationSignals",
      "AWS/CloudWatch/MetricStreams",
      "AWS/RUM",
      "CloudWatchSynthetics",
      "AWS/Logs",
      "AWS/CodeBuild",
      "AWS/CodeWhisperer",
      "AWS/Cognito",
      "AWS/Comprehend",
      "AWS/Config",
      "AWS/Connect",
      "AWS/DataLifecycleManager",
      "AWS/DataSync",
      "AWS/DevOps-Guru",
      "AWS/DMS",
      "AWS/DX",
      "AWS/DirectoryService",
      "AWS/DocDB",
      "AWS/DynamoDB",
      "AWS/DAX",
      "AWS/EC2",
      "AWS/ElasticGPUs",
      "AWS/EC2Spot",
      "AWS/AutoScaling",
      "AWS/ElasticBeanstalk",
      "AWS/EBS",
      "AWS/ECR",
      "AWS/ECS",
      "ECS/ContainerInsights",
      "AWS/ECS/ManagedScaling",
      "AWS/EFS",
      "AWS/ElasticInference",
      "ContainerInsights",
      "AWS/ApplicationELB",
      "AWS/NetworkELB",
      "AWS/GatewayELB",
      "AWS/ELB",
      "AWS/ElasticTranscoder",
      "AWS/ElastiCache",
      "AWS/ElastiCache",
      "AWS/ES",
      "AWS/ElasticMapReduce",
      "AWS/MediaConnect",
      "AWS/MediaConvert",
      "AWS/MediaLive",
      "AWS/MediaPackage",
      "AWS/MediaStore",
      "AWS/MediaTailor",
      "AWS/SMSVoice",
      "AWS/SocialMessaging",
      "AWS/Events",
      "AWS/FSx",
      "AWS/FSx",
      "AWS/FSx",
      "AWS/FSx",
      "AWS/FSx",
      "AWS/GameLift",
      "AWS/GlobalAccelerator",
      "Glue",
      "AWS/GroundStation",
      "AWS/HealthLake",
      "AWS/Inspector",
      "AWS/IVS",
      "AWS/IVSChat",
      "AWS/IoT",
      "AWS/IoTAnalytics",
      "AWS/IoTFleetWise",
      "AWS/IoTSiteWise",
      "AWS/IoTTwinMaker",
      "AWS/KMS",
      "AWS/Cassandra",
      "AWS/KinesisAnalytics",
      "AWS/Firehose",
      "AWS/Kinesis",
      "AWS/KinesisVideo",
      "AWS/Lambda",
      "AWS/Lex",
      "AWSLicenseManager/licenseUsage",
      "AWS/LicenseManager/LinuxSubscriptions",
      "AWS/Location",
      "AWS/lookoutequipment",
      "AWS/LookoutMetrics",
      "AWS/LookoutVision",
      "AWS/ML",
      "AWS/managedblockchain",
      "AWS/Prometheus",
      "AWS/Kafka",
      "AWS/KafkaConnect",
      "AWS/MWAA",
      "AWS/MemoryDB",
      "AWS/AmazonMQ",
      "AWS/Neptune",
      "AWS/NetworkFirewall",
      "AWS/NetworkManager",
      "AWS/NimbleStudio",
      "AWS/Omics",
      "AWS/OpsWorks",
      "AWS/Outposts",
      "AWS/PanoramaDeviceMetrics",
      "AWS/Personalize",
      "AWS/Pinpoint",
      "AWS/Polly",
      "AWS/PrivateLinkEndpoints",
      "AWS/PrivateLinkServices",
      "AWS/Private5G",
      "AWS/QLDB",
      "AWS/QuickSight",
      "AWS/Redshift",
      "AWS/RDS",
      "AWS/Rekognition",
      "AWS/rePostPrivate",
      "AWS/Robomaker",
      "AWS/Route53",
      "AWS/Route53RecoveryReadiness",
      "AWS/SageMaker",
      "AWS/SageMaker/ModelBuildingPipeline",
      "AWS/SecretsManager",
      "AWS/SecurityLake",
      "AWS/ServiceCatalog",
      "AWS/DDoSProtection",
      "AWS/SES",
      "AWS/simspaceweaver",
      "AWS/SNS",
      "AWS/SQS",
      "AWS/S3",
      "AWS/S3/Storage-Lens",
      "AWS/SWF",
      "AWS/States",
      "AWS/StorageGateway",
      "AWS/SSM-RunCommand",
      "AWS/Textract",
      "AWS/Timestream",
      "AWS/Transfer",
      "AWS/Transcribe",
      "AWS/Translate",
      "AWS/TrustedAdvisor",
      "AWS/NATGateway",
      "AWS/TransitGateway",
      "AWS/VPN",
      "AWS/IPAM",
      "AWS/WAFV2",
      "WAF",
      "AWS/WorkMail",
      "AWS/WorkSpaces",
      "AWS/WorkSpacesWeb",
  };
  return namespaces;
}

namespace {

//! Reads every page of a listing through `walk` (one bound, a failed page
//! told as the walk's): `page` reads the page after `token` (empty for the
//! first), `items_of` and `token_of` find its items and the next token;
//! each item goes to `item`, which admits it to the walk.
void walk_pages(extractors::WalkBound& walk, const std::function<Json(const std::string& token)>& page,
                const std::function<Json(const Json&)>& items_of,
                const std::function<std::string(const Json&)>& token_of, const std::function<void(const Json&)>& item) {
  // An empty token asks for the first page; every later call passes the token read from the page
  // before.
  std::string token;
  while (true) {
    // The page is read through the walk so that a failed read is handled by the walk's own
    // handling of a failed page.
    const Json answer = walk.read_page([&] { return page(token); });
    for (const auto& one : list_of(items_of(answer))) item(one);
    // The loop ends only when an answer has no next token.
    token = token_of(answer);
    if (token.empty()) return;
  }
}

//! The result member of a query-protocol answer to `action`.
Json result_of(const Json& answer, const std::string& action) {
  // For action "DescribeAlarms" this reads
  // answer["DescribeAlarmsResponse"]["DescribeAlarmsResult"], which is where the XML of the query
  // protocol puts the payload.
  return member_at(answer, {action + "Response", action + "Result"});
}

//! Adds `value` to the list `values` unless it is there already.
void add_distinct(Json& values, const Json& value) {
  // Each call scans the whole list, so values keep their first-seen order and are never repeated.
  if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

//! A dimension value as text.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

//! The metric lists of a widget's `metrics`: a list whose elements are all
//! lists gives each of them; another list is one metric.
std::vector<Json> flattened_metrics(const Json& metrics) {
  // For example, [["ns","m"], [["ns","a"],["ns","b"]]] gives three metrics. An empty inner list
  // counts as nested, because all_of is true on an empty range, so it adds nothing.
  std::vector<Json> flat;
  for (const auto& entry : list_of(metrics)) {
    if (!entry.is_array()) {
      log_info("Skipping unexpected item format in 'metric' widget metrics list: " + entry.dump());
      continue;
    }
    const bool nested = std::all_of(entry.begin(), entry.end(), [](const Json& item) { return item.is_array(); });
    if (nested) {
      for (const auto& metric : entry) flat.push_back(metric);
    } else {
      flat.push_back(entry);
    }
  }
  return flat;
}

// Tells a {"Name","Value"} dimension object apart from the trailing options object of a metric
// entry.
bool is_dimension_object(const Json& value) {
  return value.is_object() && value.contains("Name") && value.contains("Value");
}

//! One metric of a metric widget, or nothing (logged) when malformed.
std::optional<Json> parse_metric(Json metric, const Json& properties, const std::string& region,
                                 const std::string& title) {
  // A metric needs at least a namespace and a metric name at positions 0 and 1.
  if (metric.size() < 2) {
    log_info("Skipping invalid metric format in 'metric' widget: " + metric.dump());
    return std::nullopt;
  }
  Json overrides = Json::object();
  // The trailing object is taken as per-metric overrides only when there is something before it
  // past the name and it is not a dimension object. It is removed so the dimension loop below does
  // not see it.
  if (metric.size() > 2 && metric.back().is_object() && !is_dimension_object(metric.back())) {
    overrides = metric.back();
    metric.erase(metric.end() - 1);
  }
  Json dimensions = Json::array();
  // Dimensions start at index 2 and may mix flat name/value pairs with {"Name","Value"} objects.
  // For ["AWS/EC2","CPUUtilization","InstanceId","i-1"] the pair at 2 and 3 gives
  // [{"Name":"InstanceId","Value":"i-1"}].
  for (size_t at = 2; at < metric.size();) {
    if (is_dimension_object(metric[at])) {
      dimensions.push_back({{"Name", as_text(metric[at]["Name"])}, {"Value", as_text(metric[at]["Value"])}});
      at += 1;
    } else if (at + 1 < metric.size()) {
      dimensions.push_back({{"Name", as_text(metric[at])}, {"Value", as_text(metric[at + 1])}});
      at += 2;
    } else {
      // A single trailing name with no value, as in ["ns","m","InstanceId"], is logged and
      // dropped. The metric itself is still returned with the dimensions read so far.
      log_info("Skipping dimension pair in 'metric' widget due to uneven items: " +
               Json(Json::array_t(metric.begin() + static_cast<long>(at), metric.end())).dump());
      break;
    }
  }
  const Json& name_space = metric[0];
  const Json& metric_name = metric[1];
  // The namespace and name are checked only after the dimensions are parsed, so an invalid metric
  // may log its dimensions first.
  if (!name_space.is_string() || name_space.get<std::string>().empty() || !metric_name.is_string() ||
      metric_name.get<std::string>().empty()) {
    log_info("Missing namespace or metric name in parsed metric widget details: " + metric.dump());
    return std::nullopt;
  }
  // An override wins over the widget properties, which win over the fallback. A present but null
  // value counts as missing, so {"stat": null} in the overrides falls through to "Average".
  const auto pick = [&](const char* name, const Json& fallback) {
    const Json chosen = overrides.value(name, properties.value(name, Json()));
    return chosen.is_null() ? fallback : chosen;
  };
  // A period that is not a number, such as the string "60", becomes 300. A fractional number is
  // converted to a whole number of seconds.
  const Json period = pick("period", 300);
  int64_t period_seconds = 300;
  if (period.is_number()) period_seconds = period.get<int64_t>();
  // The region defaults to the widget's region. The unit comes from the overrides, then the
  // properties, and stays null when neither has one.
  return Json{{"namespace", name_space},
              {"metric_name", metric_name},
              {"dimensions", dimensions},
              {"statistic", pick("stat", "Average")},
              {"period", period_seconds},
              {"region", overrides.value("region", Json(region))},
              {"unit", overrides.value("unit", properties.value("unit", Json()))},
              {"widget_title", title}};
}

//! A saved Logs Insights query reduced to its part after the first "|".
std::string query_body(const std::string& query) {
  // For "fields @message | filter level = 'x'" the result is "filter level = 'x'". A query without
  // a bar is kept whole, and in both cases the text goes through trim.
  const size_t bar = query.find('|');
  return std::string(trim(bar == std::string::npos ? std::string_view(query) : std::string_view(query).substr(bar + 1)));
}

}  // namespace

Json cloudwatch_dashboard_metrics(const Json& body, const std::string& dashboard_name, const std::string& region) {
  Json metrics = Json::array();
  // A body that is not an object, or has no widgets, yields an empty list.
  for (const auto& widget : list_of(body.is_object() ? body.value("widgets", Json()) : Json())) {
    if (!widget.is_object()) continue;
    // A missing type counts as "metric". A type that is not a string becomes "" and is skipped
    // below as unknown.
    const std::string type = widget.value("type", Json("metric")).is_string() ? widget.value("type", "metric") : "";
    // Properties that are not an object are replaced by an empty object, so the value() lookups
    // further down can still run.
    const Json properties = widget.value("properties", Json::object()).is_object()
                                ? widget.value("properties", Json::object())
                                : Json::object();
    // Explorer widgets are logged as a warning, while the other non-metric types only get an info
    // line.
    if (type == "explorer") {
      log_warning("Skipping widget type 'explorer' in dashboard '" + dashboard_name +
                  "' as it's not directly mappable to specific metrics.");
      continue;
    }
    if (type == "log" || type == "alarm" || type == "text") {
      log_info("Skipping widget type '" + type + "' in dashboard '" + dashboard_name + "'.");
      continue;
    }
    if (type != "metric") {
      log_info("Skipping unknown widget type '" + type + "' in dashboard '" + dashboard_name + "'.");
      continue;
    }
    // The region is chosen in this order: the properties' region, then the widget's own region,
    // then the dashboard's region passed in.
    std::string widget_region = text_at(properties, {"region"});
    if (widget_region.empty()) widget_region = text_at(widget, {"region"});
    if (widget_region.empty()) widget_region = region;
    const std::string title = text_at(properties, {"title"});
    // Each flattened metric is moved into parse_metric, because parse_metric may strip the
    // trailing overrides from its own copy.
    for (auto& metric : flattened_metrics(properties.value("metrics", Json()))) {
      if (auto parsed = parse_metric(std::move(metric), properties, widget_region, title)) {
        metrics.push_back(std::move(*parsed));
      }
    }
  }
  return metrics;
}

// Holds the region, the keys and the two role ARNs, which processor() hands to every client it
// builds.
CloudwatchSourceMetadataExtractor::CloudwatchSourceMetadataExtractor(
    std::string request_id_, std::string connector_name_, std::string region, std::string aws_access_key,
    std::string aws_secret_key, std::string aws_assumed_role_arn, std::string aws_mrv_cloud_role_arn,
    AWSBoto3ApiProcessor::Options options)
    : SourceMetadataExtractor(std::move(request_id_), std::move(connector_name_), core::protos::CLOUDWATCH),
      region_(std::move(region)),
      aws_access_key_(std::move(aws_access_key)),
      aws_secret_key_(std::move(aws_secret_key)),
      aws_assumed_role_arn_(std::move(aws_assumed_role_arn)),
      aws_mrv_cloud_role_arn_(std::move(aws_mrv_cloud_role_arn)),
      options_(std::move(options)) {}

// Builds a fresh client on each call. Clients are not shared between extract_ methods.
AWSBoto3ApiProcessor CloudwatchSourceMetadataExtractor::processor(const std::string& service) const {
  AWSBoto3ApiProcessor::Options options = options_;
  if (!options.endpoint.empty()) options.endpoint += service + "/";
  return AWSBoto3ApiProcessor(service, region_, aws_access_key_, aws_secret_key_, aws_assumed_role_arn_,
                              aws_mrv_cloud_role_arn_, std::move(options));
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_metric() {
  // The result maps each namespace to {region: {metric name: {"Dimensions": {name: [values]},
  // "DimensionNames": [names]}}}.
  return log_function_call("extract_metric", Json::array(), Json::object(), [&] {
    CollectedModels gathered = CollectedModels::object();
    // One walk over every namespace's pages, under one bound of metrics: a
    // failed page or the bound is recorded, and what was read is kept.
    extractors::WalkBound walk("metrics");
    try {
      AWSBoto3ApiProcessor cloudwatch = processor("cloudwatch");
      // The namespace view is copied into a std::string for each call and key, because the client
      // and the JSON keys take strings.
      for (const auto name_space : cloudwatch_metric_namespaces()) {
        Json metrics = Json::object();
        // Only namespaces with at least one metric are stored, nested under this extractor's
        // region.
        const auto keep = [&] {
          if (!metrics.empty()) gathered[std::string(name_space)] = {{region_, metrics}};
        };
        std::string token;
        try {
          while (true) {
            // Each namespace restarts paging from an empty token, while all of them share the one
            // walk and its bound.
            const Json answer =
                walk.read_page([&] { return cloudwatch.cloudwatch_list_metrics(std::string(name_space), token); });
            for (const auto& metric : list_of(answer.value("Metrics", Json()))) {
              const std::string metric_name = text_at(metric, {"MetricName"});
              if (metric_name.empty()) continue;
              // operator[] inserts a null placeholder for a new name, so a value that is not an
              // object marks a metric seen for the first time. Admission is counted once per
              // distinct metric name, not per page or per dimension.
              Json& entry = metrics[metric_name];
              if (!entry.is_object()) {
                // The placeholder is erased before cut, so the stored partial result holds no
                // empty entry for a metric that was not admitted.
                if (!walk.admit()) {
                  metrics.erase(metric_name);
                  walk.cut();
                }
                // Both members are created up front so the loop below can index them without
                // further checks.
                entry = {{"Dimensions", Json::object()}, {"DimensionNames", Json::array()}};
              }
              for (const auto& dimension : list_of(member_at(metric, {"Dimensions"}))) {
                const std::string name = text_at(dimension, {"Name"});
                if (name.empty()) continue;
                // The value list for a dimension name is created on first use. A repeated metric
                // from another page merges its values into the same entry.
                Json& values = entry["Dimensions"][name];
                if (!values.is_array()) values = Json::array();
                // A dimension without a Value adds null as a value.
                add_distinct(values, dimension.value("Value", Json()));
                add_distinct(entry["DimensionNames"], name);
              }
            }
            // An answer with no NextToken ends this namespace.
            token = text_at(answer, {"NextToken"});
            if (token.empty()) break;
          }
        } catch (...) {
          keep();
          throw;
        }
        keep();
      }
    } catch (const std::exception& error) {
      // The error is recorded instead of rethrown, so the metrics gathered up to the failure are
      // still saved and returned.
      record_failure("extract_metric", std::string("Error extracting cloudwatch metrics: ") + error.what());
    }
    // Nothing is written when no namespace produced metrics.
    if (!gathered.empty()) create_or_update_model_metadata(core::protos::CLOUDWATCH_METRIC, gathered);
    return gathered;
  });
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_log_groups() {
  return extractors::guarded_extraction(*this, "extract_log_groups", core::protos::CLOUDWATCH_LOG_GROUP,
                                        "Error extracting cloudwatch log groups: ", [&](CollectedModels& into) {
    // Log groups come through the JSON protocol, whose target names the API version and operation.
    AWSBoto3ApiProcessor logs = processor("logs");
    extractors::WalkBound walk("log groups");
    walk_pages(
        walk,
        [&](const std::string& token) {
          // The first page is requested with an empty body. Later pages pass the nextToken from
          // the previous answer.
          return logs.json_call("Logs_20140328.DescribeLogGroups",
                                token.empty() ? Json::object() : Json{{"nextToken", token}});
        },
        [](const Json& answer) { return member_at(answer, {"logGroups"}); },
        [](const Json& answer) { return text_at(answer, {"nextToken"}); },
        [&](const Json& group) {
          const std::string name = text_at(group, {"logGroupName"});
          if (name.empty()) return;
          // Every named group counts against the bound. Names are appended as listed and are not
          // deduplicated.
          if (!walk.admit()) walk.cut();
          // All groups share one entry for this extractor's region: {region: {"log_groups":
          // [names]}}.
          if (!into.contains(region_)) into[region_] = {{"log_groups", OrderedJson::array()}};
          into[region_]["log_groups"].push_back(name);
        });
  });
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_log_group_queries() {
  return extractors::guarded_extraction(
      *this, "extract_log_group_queries", core::protos::CLOUDWATCH_LOG_GROUP_QUERY,
      "Error extracting cloudwatch log group queries: ", [&](CollectedModels& into) {
        AWSBoto3ApiProcessor logs = processor("logs");
        extractors::WalkBound walk("log group queries");
        walk_pages(
            walk,
            [&](const std::string& token) {
              // Saved queries are grouped by the log group each one names. Entries without a group
              // are skipped before admission.
              return logs.json_call("Logs_20140328.DescribeQueries",
                                    token.empty() ? Json::object() : Json{{"nextToken", token}});
            },
            [](const Json& answer) { return member_at(answer, {"queries"}); },
            [](const Json& answer) { return text_at(answer, {"nextToken"}); },
            [&](const Json& query) {
              const std::string group = text_at(query, {"logGroupName"});
              if (group.empty()) return;
              // Admission is counted per query, including queries whose body turns out to be a
              // duplicate.
              if (!walk.admit()) walk.cut();
              if (!into.contains(group)) into[group] = {{"queries", Json::array()}};
              // Only the text after the first "|" is kept, so queries that differ only before the
              // bar count as the same.
              const OrderedJson body = query_body(text_at(query, {"queryString"}));
              auto& bodies = into[group]["queries"];
              // Each group's list holds distinct bodies in first-seen order.
              if (std::find(bodies.begin(), bodies.end(), body) == bodies.end()) bodies.push_back(body);
            });
      });
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_alarms() {
  return extractors::guarded_extraction(*this, "extract_alarms", core::protos::CLOUDWATCH_ALARMS,
                                        "Error extracting CloudWatch alarms: ", [&](CollectedModels& into) {
    AWSBoto3ApiProcessor cloudwatch = processor("cloudwatch");
    extractors::WalkBound walk("alarms");
    walk_pages(
        walk,
        [&](const std::string& token) {
          std::vector<std::pair<std::string, std::string>> parameters;
          if (!token.empty()) parameters.emplace_back("NextToken", token);
          // DescribeAlarms uses the query protocol, so the payload is taken from the
          // Response/Result members.
          return result_of(cloudwatch.query_call("DescribeAlarms", "2010-08-01", parameters), "DescribeAlarms");
        },
        [](const Json& result) {
          Json alarms = Json::array();
          // Metric alarms come before composite alarms in each page. A name found in both is
          // stored only once, with the later, composite one.
          for (const char* kind : {"MetricAlarms", "CompositeAlarms"}) {
            for (const auto& alarm : list_of(member_at(result, {kind}))) alarms.push_back(alarm);
          }
          return alarms;
        },
        [](const Json& result) { return text_at(result, {"NextToken"}); },
        [&](const Json& alarm) {
          const std::string name = text_at(alarm, {"AlarmName"});
          if (name.empty()) return;
          // Only a name not stored yet is counted against the bound. A repeated name replaces the
          // stored alarm without a new admission.
          if (!into.contains(name) && !walk.admit()) walk.cut();
          into[name] = alarm;
        });
  });
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_rds_instances() {
  // Database names reported by Performance Insights that match these are left out of db_names.
  static constexpr std::array<std::string_view, 5> kSystemDatabases = {"information_schema", "mysql",
                                                                       "performance_schema", "sys", "Unknown"};
  return extractors::guarded_extraction(*this, "extract_rds_instances", core::protos::RDS_INSTANCES,
                                        "Error extracting RDS instances: ", [&](CollectedModels& into) {
    std::optional<AWSBoto3ApiProcessor> rds, insights;
    // Both clients are built before any call, so a failure to create either one stops the
    // extraction before anything is read.
    try {
      rds.emplace(processor("rds"));
      insights.emplace(processor("pi"));
    } catch (const std::exception& error) {
      record_failure("extract_rds_instances",
                     std::string("Error creating the RDS or Performance Insights client: ") + error.what());
      // Returning here leaves into empty, and the failure is only what was recorded just above.
      return;
    }
    const Json described = rds->rds_describe_instances();
    for (const auto& instance : list_of(described.value("DBInstances", Json()))) {
      const std::string identifier = text_at(instance, {"DBInstanceIdentifier"});
      if (identifier.empty()) continue;
      Json db_names = Json::array();
      try {
        // The instance's DbiResourceId names it to Performance Insights. Names that are not
        // strings are ignored.
        for (const auto& name : list_of(insights->pi_describe_db_dimension_keys(text_at(instance, {"DbiResourceId"})))) {
          if (!name.is_string()) continue;
          const std::string text = name.get<std::string>();
          if (std::find(kSystemDatabases.begin(), kSystemDatabases.end(), text) != kSystemDatabases.end()) continue;
          add_distinct(db_names, name);
        }
      } catch (const std::exception& error) {
        record_failure("extract_rds_instances", "Error fetching Performance Insights data for RDS instance " +
                                                    identifier + ": " + error.what());
        // Names added before the failure are discarded, so the instance is stored with an empty
        // db_names instead of a partial list.
        db_names = Json::array();
      }
      // The full DescribeDBInstances entry is kept, with db_names added to it, under the instance
      // identifier.
      Json metadata = instance;
      metadata["db_names"] = std::move(db_names);
      into[identifier] = std::move(metadata);
    }
  });
}

std::optional<Json> CloudwatchSourceMetadataExtractor::dashboard_metadata(AWSBoto3ApiProcessor& cloudwatch,
                                                                          const std::string& name,
                                                                          const std::string& arn) {
  // A missing answer is turned into a thrown error, which the callers catch and report.
  const auto detail = cloudwatch.cloudwatch_get_dashboard(name);
  if (!detail) throw ToolkitError("Could not fetch details for dashboard '" + name + "'");
  // DashboardBody is JSON text inside the answer, parsed here under the parser's own limits.
  const Json body = parse_json_bounded(text_at(*detail, {"DashboardBody"}));
  Json widgets = cloudwatch_dashboard_metrics(body, name, region_);
  // Dashboards with no usable metric widget return nothing, so they are left out of the results.
  if (widgets.empty()) return std::nullopt;
  std::string dashboard_arn = text_at(*detail, {"DashboardArn"});
  // The ARN in the details is preferred. The listing's ARN, which is empty for
  // extract_dashboard_by_name, is the fallback.
  if (dashboard_arn.empty()) dashboard_arn = arn;
  return Json{{"dashboard_name", name}, {"dashboard_arn", dashboard_arn}, {"widgets", widgets}, {"region", region_}};
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_dashboards() {
  return extractors::guarded_extraction(*this, "extract_dashboards", core::protos::CLOUDWATCH_DASHBOARD,
                                        "Error listing or fetching CloudWatch dashboards: ",
                                        [&](CollectedModels& into) {
    AWSBoto3ApiProcessor cloudwatch = processor("cloudwatch");
    // The listing is one walk; each dashboard's details are read after it.
    extractors::WalkBound walk("dashboards");
    Json entries = Json::array();
    // Holds the listing's error text, so the error can be rethrown after the dashboards already
    // listed have been read.
    std::optional<std::string> cut;
    try {
      walk_pages(
          walk,
          [&](const std::string& token) {
            std::vector<std::pair<std::string, std::string>> parameters;
            if (!token.empty()) parameters.emplace_back("NextToken", token);
            return result_of(cloudwatch.query_call("ListDashboards", "2010-08-01", parameters), "ListDashboards");
          },
          [](const Json& result) { return member_at(result, {"DashboardEntries"}); },
          [](const Json& result) { return text_at(result, {"NextToken"}); },
          [&](const Json& entry) {
            // Every listed entry counts against the bound, including entries without a name that
            // are skipped later.
            if (!walk.admit()) walk.cut();
            entries.push_back(entry);
          });
    } catch (const std::exception& error) {
      // The dashboards listed before the stop are still read.
      cut = error.what();
    }
    // One failing dashboard is recorded and skipped, and the others are still read.
    for (const auto& entry : entries) {
      const std::string name = text_at(entry, {"DashboardName"});
      if (name.empty()) continue;
      try {
        if (auto metadata = dashboard_metadata(cloudwatch, name, text_at(entry, {"DashboardArn"}))) {
          into[name] = std::move(*metadata);
        }
      } catch (const std::exception& error) {
        record_failure("extract_dashboards", "Error processing dashboard " + name + ": " + error.what());
      }
    }
    // Rethrowing after the loop lets the listing failure reach guarded_extraction while into
    // already holds the dashboards that were read.
    if (cut) throw ToolkitError(*cut);
  });
}

Json CloudwatchSourceMetadataExtractor::extract_dashboard_by_name(const std::string& dashboard_name) {
  // Failures are returned as an {"error": text} object instead of being thrown.
  return log_function_call("extract_dashboard_by_name", Json::array({dashboard_name}), Json::object(), [&]() -> Json {
    try {
      AWSBoto3ApiProcessor cloudwatch = processor("cloudwatch");
      if (auto metadata = dashboard_metadata(cloudwatch, dashboard_name, "")) return *metadata;
      // A dashboard that exists but has no metric widgets also gives an error object.
      return {{"error", "No metric widgets found in dashboard '" + dashboard_name + "'"}};
    } catch (const std::exception& error) {
      return {{"error", std::string("Error extracting dashboard: ") + error.what()}};
    }
  });
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_ecs_clusters() {
  return extractors::guarded_extraction(*this, "extract_ecs_clusters", core::protos::ECS_CLUSTER,
                                        "Error extracting ECS clusters: ", [&](CollectedModels& into) {
    AWSBoto3ApiProcessor ecs = processor("ecs");
    // There is no walk bound here: every cluster and task returned by the client is read.
    for (const auto& cluster : list_of(ecs.list_all_clusters())) {
      const std::string name = text_at(cluster, {"clusterName"});
      if (name.empty()) continue;
      const std::string arn = text_at(cluster, {"clusterArn"});
      Json services = Json::array();
      const auto listed = ecs.list_services_in_cluster(arn);
      // A failed service listing stops the whole extraction, including the clusters not reached
      // yet.
      if (!listed) throw ToolkitError("the services of cluster " + name + " could not be listed");
      for (const auto& service : *listed) {
        if (const std::string service_name = text_at(service, {"serviceName"}); !service_name.empty()) {
          services.push_back(service_name);
        }
      }
      Json containers = Json::array();
      // Container names are gathered across all tasks of the cluster without repeats. Service
      // names are kept as listed.
      for (const auto& task : list_of(ecs.list_tasks_in_cluster(arn))) {
        for (const auto& container : list_of(member_at(task, {"containers"}))) {
          if (const std::string container_name = text_at(container, {"name"}); !container_name.empty()) {
            add_distinct(containers, container_name);
          }
        }
      }
      // Clusters are keyed by name, so a second cluster with the same name replaces the first.
      into[name] = {{"cluster_name", name}, {"services", services}, {"containers", containers}, {"region", region_}};
    }
  });
}

CollectedModels CloudwatchSourceMetadataExtractor::extract_ecs_tasks() {
  return extractors::guarded_extraction(*this, "extract_ecs_tasks", core::protos::ECS_TASK,
                                        "Error extracting ECS tasks: ", [&](CollectedModels& into) {
    AWSBoto3ApiProcessor ecs = processor("ecs");
    for (const auto& cluster : list_of(ecs.list_all_clusters())) {
      const std::string cluster_arn = text_at(cluster, {"clusterArn"});
      for (const auto& task : list_of(ecs.list_tasks_in_cluster(cluster_arn))) {
        const std::string task_arn = text_at(task, {"taskArn"});
        if (task_arn.empty()) continue;
        // Only the first container's name is stored. A task with no containers gets "".
        const Json containers = list_of(member_at(task, {"containers"}));
        into[task_arn] = {{"taskArn", task_arn},
                          {"clusterName", text_at(cluster, {"clusterName"})},
                          {"clusterArn", cluster_arn},
                          {"taskDefinitionArn", text_at(task, {"taskDefinitionArn"})},
                          {"status", text_at(task, {"lastStatus"})},
                          {"container_name", containers.empty() ? "" : text_at(containers[0], {"name"})},
                          {"region", region_}};
      }
    }
  });
}

// EC2 instances for the individual refresh.

namespace {

//! The entries of an EC2 answer's set (<xSet><item>...</item></xSet>): the
//! XML reading gives a list for several items and {"item": {...}} for one.
Json ec2_items(const Json& set) {
  // A set already read as a list is returned as it is.
  if (set.is_array()) return set;
  const Json item = member_at(set, {"item"});
  if (item.is_array()) return item;
  // One item becomes a one-element list. An empty or text-only set becomes an empty list, so the
  // callers can always loop over the result.
  return item.is_object() ? Json::array({item}) : Json::array();
}

}  // namespace

// Unlike CloudwatchSourceMetadataExtractor, this one has no role ARNs, so its client signs with
// the given keys directly.
AWSCloudWatchMetadataExtractor::AWSCloudWatchMetadataExtractor(std::string request_id_, std::string connector_name_,
                                                               std::string aws_access_key_id,
                                                               std::string aws_secret_access_key,
                                                               std::string aws_region,
                                                               AWSBoto3ApiProcessor::Options options)
    : SourceMetadataExtractor(std::move(request_id_), std::move(connector_name_), core::protos::CLOUDWATCH),
      aws_access_key_id_(std::move(aws_access_key_id)),
      aws_secret_access_key_(std::move(aws_secret_access_key)),
      aws_region_(std::move(aws_region)),
      options_(std::move(options)) {}

CollectedModels AWSCloudWatchMetadataExtractor::extract_ec2() {
  return extractors::guarded_extraction(*this, "extract_ec2", core::protos::UNKNOWN_MT,
                                        "Error extracting EC2 instances: ", [&](CollectedModels& into) {
    // The empty role ARNs mean no role chain is used, and the endpoint in options_ is passed as
    // given, without a service suffix.
    AWSBoto3ApiProcessor ec2("ec2", aws_region_, aws_access_key_id_, aws_secret_access_key_, {}, {}, options_);
    // A single DescribeInstances call with no parameters. The instances are under
    // DescribeInstancesResponse/reservationSet, each reservation holding an instancesSet.
    const Json answer = ec2.query_call("DescribeInstances", "2016-11-15", {});
    const Json reservations = member_at(answer, {"DescribeInstancesResponse", "reservationSet"});
    for (const auto& reservation : ec2_items(reservations)) {
      for (const auto& instance : ec2_items(member_at(reservation, {"instancesSet"}))) {
        const std::string id = text_at(instance, {"instanceId"});
        if (id.empty()) continue;
        Json tags = Json::object();
        // Tags become a key-to-value object. Tags without a key are skipped, and a repeated key
        // keeps its last value.
        for (const auto& tag : ec2_items(member_at(instance, {"tagSet"}))) {
          const std::string key = text_at(tag, {"key"});
          if (!key.empty()) tags[key] = text_at(tag, {"value"});
        }
        // The Name tag gives the display name. Without it the instance id is used.
        const std::string name = tags.value("Name", "");
        const std::string type = text_at(instance, {"instanceType"});
        const std::string state = text_at(instance, {"instanceState", "name"});
        // For id "i-1", type "t3.micro" and state "running" in "us-east-1", the description reads
        // "EC2 instance i-1 (t3.micro, running) in us-east-1". The public address is read from the
        // XML's ipAddress element.
        into[id] = {{"name", name.empty() ? id : name},
                    {"instance_id", id},
                    {"instance_type", type},
                    {"state", state},
                    {"description", "EC2 instance " + id + " (" + type + ", " + state + ") in " + aws_region_},
                    {"image_id", text_at(instance, {"imageId"})},
                    {"availability_zone", text_at(instance, {"placement", "availabilityZone"})},
                    {"private_ip_address", text_at(instance, {"privateIpAddress"})},
                    {"public_ip_address", text_at(instance, {"ipAddress"})},
                    {"vpc_id", text_at(instance, {"vpcId"})},
                    {"subnet_id", text_at(instance, {"subnetId"})},
                    {"launch_time", text_at(instance, {"launchTime"})},
                    {"tags", tags},
                    {"region", aws_region_}};
      }
    }
  });
}

}  // namespace morvane::toolkit
