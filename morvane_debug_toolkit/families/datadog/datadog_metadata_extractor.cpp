/*
 * Pulls Datadog metadata through a DatadogApiProcessor and turns each kind into a uid-keyed
 * mapping, which is stored with create_or_update_model_metadata and returned. Each extract_*
 * method runs inside log_function_call. It catches failures per call or per item with
 * record_failure under its step name, and keeps whatever was gathered before the failure. Services
 * are read from the service map once per production environment tag and merged per service, then
 * metric_list and metric_tags attach the metrics tagged with each service. The live integrations
 * share extract_integrations, driven by one Integration record per provider. extract_fields scans
 * a day of logs and collects distinct field, tag and attribute names with SeenNames.
 */
#include "families/datadog/datadog_metadata_extractor.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/framework/asset_listing.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// True only when `prefix` sits at index 0, because rfind starting at position 0 can only match
// there: "service:web" starts with "service:" but "xservice:web" does not.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

//! The JSON type word of a log attribute's value.
std::string value_type(const Json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  // Strings, null and any other type fall through to "string", so a null attribute is reported as
  // a string.
  return "string";
}

//! Names in first-seen order, each with its first type.
class SeenNames {
 public:
  // A linear scan keeps the first type seen for a name: adding ("status", "string") and then
  // ("status", "number") leaves one entry typed "string". Each add scans every name kept so far.
  void add(const std::string& name, const std::string& type) {
    for (const auto& [seen, seen_type] : names_) {
      if (seen == name) return;
    }
    names_.emplace_back(name, type);
  }
  // Each entry is {name_key: name}; the type is added under type_key only when type_key is
  // non-empty, which is how the tag list is built without types.
  Json as_list(std::string_view name_key, std::string_view type_key) const {
    Json list = Json::array();
    for (const auto& [name, type] : names_) {
      Json entry = {{std::string(name_key), name}};
      if (!type_key.empty()) entry[std::string(type_key)] = type;
      list.push_back(std::move(entry));
    }
    return list;
  }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> names_;
};

// Wall-clock seconds since the Unix epoch, used both for the log window and for the extraction
// timestamp.
int64_t epoch_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

//! One live-integration listing: which provider, its words in log lines,
//! where its accounts are and what they are keyed by.
struct DatadogSourceMetadataExtractor::Integration {
  // The log_function_call name and the record_failure step of this listing.
  std::string_view step;
  // The provider name passed to fetch_integrations.
  std::string_view provider;
  // The word placed in the failure text, e.g. "aws log" in "Error extracting datadog active aws
  // log integrations: ...".
  std::string_view word;
  SourceModelType model_type;
  // The answer member from which listed reads the accounts.
  std::string_view list_key;
  // The member whose text keys each account in the stored mapping.
  std::string_view id_key;
  //! Azure accounts without a client id are skipped rather than failing.
  bool skip_without_id = false;
};

// Only the base and the processor are built here; account_id stays unset.
DatadogSourceMetadataExtractor::DatadogSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                               std::string dd_app_key, std::string dd_api_key,
                                                               std::string dd_api_domain, std::string dd_auth_token)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::DATADOG),
      processor_(std::move(dd_app_key), std::move(dd_api_key), std::move(dd_api_domain), std::move(dd_auth_token)) {}

// On any exception the failure is recorded under the caller's step and an empty array is returned,
// so extract_services and extract_metrics go on with no metrics instead of aborting.
Json DatadogSourceMetadataExtractor::metric_list(const std::string& step) {
  try {
    return listed(processor_.fetch_metrics(), "data");
  } catch (const std::exception& error) {
    record_failure(step, std::string("Error fetching datadog metrics: ") + error.what());
    return Json::array();
  }
}

// The tags sit at answer.data.attributes.tags. Each missing or non-object level is replaced by an
// empty object before listed reads "tags", so a shapeless answer is not recorded; only a thrown
// exception is.
Json DatadogSourceMetadataExtractor::metric_tags(const std::string& step, const std::string& metric_id) {
  try {
    const Json answer = processor_.fetch_metric_tags(metric_id);
    const Json data = answer.is_object() ? answer.value("data", Json::object()) : Json::object();
    const Json attributes = data.is_object() ? data.value("attributes", Json::object()) : Json::object();
    return listed(attributes, "tags");
  } catch (const std::exception& error) {
    record_failure(step, "Error fetching datadog metric tags for metric: " + metric_id + " - " + error.what());
    return Json::array();
  }
}

CollectedModels DatadogSourceMetadataExtractor::extract_services() {
  return log_function_call("extract_services", Json::array(), Json::object(), [&] {
    const std::string step = "extract_services";
    CollectedModels services = CollectedModels::object();
    // Each environment tag is fetched separately, and a failure on one is recorded before the loop
    // moves on. A service seen under both "prod" and "production" ends up with both keys, each
    // holding that environment's map entry.
    for (const auto env : kProductionEnvironments) {
      const std::string tag(env);
      try {
        const auto map = processor_.fetch_service_map(tag);
        // A missing or non-object map is skipped without recording a failure.
        if (!map || !map->is_object()) continue;
        for (const auto& [service, entry] : map->items()) services[service][tag] = entry;
      } catch (const std::exception& error) {
        record_failure(step, "Error fetching datadog services for env: " + tag + " - " + error.what());
      }
    }
    const Json metrics = metric_list(step);
    // With no metrics, whether none were listed or the listing failed, the services are stored as
    // gathered, with no "metrics" member.
    if (metrics.empty()) {
      log_info("Extracted " + std::to_string(services.size()) +
               " datadog services. Starting processing service relationships...");
      if (!services.empty()) create_or_update_model_metadata(core::protos::DATADOG_SERVICE, services);
      return services;
    }
    log_info("Extracted " + std::to_string(services.size()) + " datadog services. Starting processing metrics...");
    // metrics_of collects the metric entries tagged with each service name found in a service:
    // tag. A name absent from the service map is still added to services below, holding only
    // "metrics".
    OrderedJson metrics_of = OrderedJson::object();
    for (const auto& metric : metrics) {
      const std::string id = required_id(metric, "id", "A datadog metric");
      const Json tags = metric_tags(step, id);
      Json kept = Json::array();
      std::vector<std::string> tagged_services;
      for (const auto& tag : tags) {
        if (!tag.is_string()) continue;
        const std::string text = tag.get<std::string>();
        // Only env: and service: tags are kept on the entry. tagged_services takes the text after
        // the first colon, so "service:web-api" attaches the entry to "web-api".
        if (starts_with(text, "env:") || starts_with(text, "service:")) kept.push_back(text);
        if (starts_with(text, "service:")) tagged_services.push_back(text.substr(text.find(':') + 1));
      }
      const OrderedJson entry = {{"id", id},
                          {"type", metric.value("type", Json())},
                          {"family", id.substr(0, id.find('.'))},
                          {"tags", kept}};
      // A metric tagged with two services is copied into both lists; a metric with no service: tag
      // is dropped from the service view.
      for (const auto& service : tagged_services) metrics_of[service].push_back(entry);
    }
    // This sets only the "metrics" key and leaves each service's environment keys in place.
    for (const auto& [service, list] : metrics_of.items()) services[service]["metrics"] = list;
    log_info("Extracted " + std::to_string(services.size()) + " datadog services with " +
             std::to_string(metrics.size()) + " metrics");
    if (!services.empty()) create_or_update_model_metadata(core::protos::DATADOG_SERVICE, services);
    return services;
  });
}

CollectedModels DatadogSourceMetadataExtractor::extract_monitor() {
  return log_function_call("extract_monitor", Json::array(), Json::object(), [&] {
    CollectedModels monitors = CollectedModels::object();
    try {
      // A failed page, or the bound, is recorded; what was read before stays.
      std::string unread;
      const Json listing = processor_.all_monitors(&unread);
      if (!unread.empty()) record_failure("extract_monitor", "Error extracting datadog monitors: " + unread);
      for (const auto& monitor : listing) {
        // Keyed by the monitor's id text, so a repeated id keeps the later monitor.
        monitors[required_id(monitor, "id", "A datadog monitor")] = monitor;
      }
    } catch (const std::exception& error) {
      record_failure("extract_monitor", std::string("Error extracting datadog monitors: ") + error.what());
    }
    if (!monitors.empty()) create_or_update_model_metadata(core::protos::DATADOG_MONITOR, monitors);
    return monitors;
  });
}

CollectedModels DatadogSourceMetadataExtractor::extract_dashboard() {
  return log_function_call("extract_dashboard", Json::array(), Json::object(), [&] {
    const std::string step = "extract_dashboard";
    CollectedModels dashboards = CollectedModels::object();
    try {
      // The listing can come back as a JSON string. It is parsed once here, and a parse failure is
      // recorded and ends the step with nothing stored.
      Json answer = processor_.fetch_dashboards();
      if (answer.is_string()) {
        try {
          answer = Json::parse(answer.get<std::string>());
        } catch (const std::exception& error) {
          record_failure(step, std::string("Error parsing datadog dashboards response: ") + error.what());
          return dashboards;
        }
      }
      // An object lacking both "dashboards" and "data" ends the step quietly, with no failure
      // recorded; "dashboards" wins when both are present.
      if (!answer.is_object() || (!answer.contains("dashboards") && !answer.contains("data"))) return dashboards;
      const Json list = answer.contains("dashboards") ? answer["dashboards"] : answer["data"];
      if (!list.is_array()) {
        record_failure(step, std::string("Unexpected datadog dashboards payload: ") + json_type_phrase(list) +
                                 "; expected a list under \"dashboards\" or \"data\"");
        return dashboards;
      }
      for (const auto& entry : list) {
        const auto id = id_text(entry, "id");
        // Listing entries with no readable id are skipped.
        if (!id) continue;
        try {
          const auto details = processor_.fetch_dashboard_details(*id);
          // Details are fetched one dashboard at a time. An empty or missing answer is skipped,
          // and a throwing fetch is recorded for that id while the loop carries on.
          if (!details || details->empty()) continue;
          // The key comes from the details' own id, not from the listing entry's id.
          dashboards[required_id(*details, "id", "A datadog dashboard")] = *details;
        } catch (const std::exception& error) {
          record_failure(step, "Error fetching datadog dashboard details for dashboard_id: " + *id + " - " +
                                   error.what());
        }
      }
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting datadog dashboards: ") + error.what());
    }
    if (!dashboards.empty()) create_or_update_model_metadata(core::protos::DATADOG_DASHBOARD, dashboards);
    return dashboards;
  });
}

CollectedModels DatadogSourceMetadataExtractor::extract_integrations(const Integration& integration) {
  return log_function_call(integration.step, Json::array(), Json::object(), [&] {
    CollectedModels accounts = CollectedModels::object();
    try {
      const Json answer = processor_.fetch_integrations(integration.provider);
      // `account` is a copy, so pruning the AWS rules below changes only what is stored.
      for (auto account : listed(answer, integration.list_key)) {
        const auto id = id_text(account, integration.id_key);
        // Accounts without an id are dropped only when skip_without_id is set (Azure); for the
        // other providers, required_id is asked for the key instead.
        if (!id && integration.skip_without_id) continue;
        const std::string key = id ? *id : required_id(account, integration.id_key, "A datadog integration account");
        // For AWS, account_specific_namespace_rules is reduced to the namespaces whose value is
        // boolean true: {"ec2": true, "s3": false, "rds": "yes"} becomes {"ec2": true}, and a
        // missing or non-object member becomes {}.
        if (integration.model_type == core::protos::DATADOG_LIVE_INTEGRATION_AWS) {
          Json enabled = Json::object();
          const Json rules = account.value("account_specific_namespace_rules", Json::object());
          if (rules.is_object()) {
            for (const auto& [name, on] : rules.items()) {
              if (on.is_boolean() && on.get<bool>()) enabled[name] = true;
            }
          }
          account["account_specific_namespace_rules"] = enabled;
        }
        accounts[key] = account;
      }
    } catch (const std::exception& error) {
      record_failure(std::string(integration.step), "Error extracting datadog active " +
                                                        std::string(integration.word) +
                                                        " integrations: " + error.what());
    }
    if (!accounts.empty()) create_or_update_model_metadata(integration.model_type, accounts);
    return accounts;
  });
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_aws_integrations() {
  // Fields in order: step, provider, log word, model type, list key, id key; skip_without_id stays
  // false.
  return extract_integrations({"extract_active_aws_integrations", "aws", "aws",
                               core::protos::DATADOG_LIVE_INTEGRATION_AWS, "accounts", "account_id"});
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_aws_log_integrations() {
  return extract_integrations({"extract_active_aws_log_integrations", "aws_logs", "aws log",
                               core::protos::DATADOG_LIVE_INTEGRATION_AWS_LOG, "accounts", "account_id"});
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_azure_integrations() {
  // Azure lists accounts under "value" and keys them by client_id, and it is the only listing here
  // that skips accounts without one.
  return extract_integrations({"extract_active_azure_integrations", "azure", "azure",
                               core::protos::DATADOG_LIVE_INTEGRATION_AZURE, "value", "client_id", true});
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_cloudflare_integrations() {
  return extract_integrations({"extract_active_cloudflare_integrations", "cloudflare", "cloudflare",
                               core::protos::DATADOG_LIVE_INTEGRATION_CLOUDFLARE, "data", "id"});
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_fastly_integrations() {
  return extract_integrations({"extract_active_fastly_integrations", "fastly", "fastly",
                               core::protos::DATADOG_LIVE_INTEGRATION_FASTLY, "data", "id"});
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_gcp_integrations() {
  return extract_integrations({"extract_active_gcp_integrations", "gcp", "gcp",
                               core::protos::DATADOG_LIVE_INTEGRATION_GCP, "data", "id"});
}

CollectedModels DatadogSourceMetadataExtractor::extract_active_confluent_integrations() {
  return extract_integrations({"extract_active_confluent_integrations", "confluent", "confluent",
                               core::protos::DATADOG_LIVE_INTEGRATION_CONFLUENT, "data", "id"});
}

CollectedModels DatadogSourceMetadataExtractor::extract_metrics() {
  return log_function_call("extract_metrics", Json::array(), Json::object(), [&] {
    CollectedModels metrics = CollectedModels::object();
    // Unlike extract_services, every listed metric is kept here, keyed by id, with its full tag
    // list and family. Tags cost one call per metric.
    for (const auto& metric : metric_list("extract_metrics")) {
      const std::string id = required_id(metric, "id", "A datadog metric");
      // The metric's own fields are copied first, so any listed "tags" or "family" member is
      // replaced by the values set below.
      OrderedJson entry = OrderedJson(metric);
      entry["tags"] = metric_tags("extract_metrics", id);
      entry["family"] = id.substr(0, id.find('.'));
      metrics[id] = std::move(entry);
    }
    if (!metrics.empty()) create_or_update_model_metadata(core::protos::DATADOG_METRIC, metrics);
    return metrics;
  });
}

CollectedModels DatadogSourceMetadataExtractor::extract_fields(int64_t log_limit) {
  return log_function_call("extract_fields", Json::array({log_limit}), Json::object(), [&] {
    CollectedModels found = CollectedModels::object();
    try {
      // The window is the last 24 hours ending now: with end 1700086400, start is 1700000000.
      const int64_t end = epoch_seconds_now();
      const int64_t start = end - 24 * 3600;
      log_info("Requesting " + std::to_string(log_limit) + " logs for field extraction from " +
               std::to_string(start) + " to " + std::to_string(end));
      // A failed page is recorded; the logs read before it are analysed.
      std::string unread;
      const Json logs = listed(processor_.fetch_logs_for_field_extraction(start, end, log_limit, &unread), "data");
      if (!unread.empty()) record_failure("extract_fields", "Error extracting datadog fields: " + unread);
      if (logs.empty()) {
        log_info("No logs found for field extraction");
        return found;
      }
      // fields holds the top-level id/type plus every attribute name; attributes holds attribute
      // names only; tags holds tag keys, meaning the text before the first colon.
      SeenNames fields, tags, attributes;
      for (const auto& entry : logs) {
        if (!entry.is_object()) continue;
        // id and type are recorded as strings when present, whatever their actual value.
        if (entry.contains("id")) fields.add("id", "string");
        if (entry.contains("type")) fields.add("type", "string");
        const Json attrs = entry.value("attributes", Json::object());
        if (!attrs.is_object()) continue;
        for (const auto& [name, value] : attrs.items()) {
          fields.add(name, value_type(value));
          attributes.add(name, value_type(value));
        }
        const auto tag_list = attrs.find("tags");
        // Tags are read from attributes.tags. "env:prod" adds "env", and a tag without a colon,
        // such as "canary", adds nothing.
        if (tag_list == attrs.end() || !tag_list->is_array()) continue;
        for (const auto& tag : *tag_list) {
          if (!tag.is_string()) continue;
          const std::string text = tag.get<std::string>();
          if (const auto colon = text.find(':'); colon != std::string::npos) tags.add(text.substr(0, colon), "");
        }
      }
      // A single entry is stored, under "log_fields"; an empty log page returns earlier, so
      // nothing is stored in that case.
      found["log_fields"] = {{"source", "logs"},
                             {"fields", fields.as_list("field_name", "field_type")},
                             {"tags", tags.as_list("tag_name", "")},
                             {"attributes", attributes.as_list("attribute_name", "attribute_type")},
                             {"total_logs_analyzed", logs.size()},
                             {"extraction_timestamp", epoch_seconds_now()}};
      log_info("Extracted " + std::to_string(fields.size()) + " fields, " + std::to_string(tags.size()) +
               " tags, and " + std::to_string(attributes.size()) + " attributes from " +
               std::to_string(logs.size()) + " logs");
    } catch (const std::exception& error) {
      record_failure("extract_fields", std::string("Error extracting datadog fields: ") + error.what());
    }
    if (!found.empty()) create_or_update_model_metadata(core::protos::DATADOG_FIELDS, found);
    return found;
  });
}

}  // namespace morvane::toolkit
