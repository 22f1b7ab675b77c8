/*
 * Turns one asset row (its connector_type, model_type, model_uid and already parsed metadata) into
 * search documents, each an ordered list of field name and text pairs. transform_asset reads the
 * two numeric types and hands the row to specific, which picks a builder by the (connector, model)
 * pair and uses generic for any other pair or when a builder throws. Builders read metadata only
 * through `at`, so a missing or mistyped member is a shared null rather than an exception, and
 * first_text chooses among candidate values. Every document goes through `document`, which fixes
 * the nine fields and their order and bounds the JSON text of tags and metadata. Service and
 * metric names are pulled out of query text by regexes compiled once per thread.
 */
#include "worker/search/transforms.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "common/json.h"
#include "common/regex.h"
#include "worker/logging.h"
#include "worker/search/constants.h"
#include "worker/search/display_bounds.h"

namespace morvane::worker::search {

namespace {

// Has static lifetime because `at` returns references to it; a local null would dangle.
const OrderedJson kNull;

// A member of an object; null when the value is no object or lacks it.
const OrderedJson& at(const OrderedJson& object, std::string_view key) {
  // Returning null for a non-object makes chains like at(at(x, "a"), "b") read safely at any
  // depth.
  if (!object.is_object()) return kNull;
  auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

// Null, "", false, an empty object or array and numeric zero all count as empty, so a model_uid of
// 0 is passed over by first_text just like a missing one.
bool empty_value(const OrderedJson& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_boolean() && !value.get<bool>()) || ((value.is_object() || value.is_array()) && value.empty()) ||
         (value.is_number() && value.get<double>() == 0.0);
}

// A value as text, the way the stored identifiers and names have it.
std::string text_of(const OrderedJson& value) {
  // Strings are returned unquoted; other values get the spellings the stored identifiers use.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Numbers, arrays and objects fall through to their one-line JSON text.
  return json_text(value);
}

// The first value that is not empty, as text; `fallback` when none is.
std::string first_text(std::initializer_list<std::reference_wrapper<const OrderedJson>> values, std::string fallback = "") {
  // Example: first_text({uid = "", model_uid = "abc"}) skips the empty uid and returns "abc"; if
  // both were empty the fallback would come back.
  for (const OrderedJson& value : values) {
    if (!empty_value(value)) return text_of(value);
  }
  return fallback;
}

// An absent value is written as [] (tags) or left as absent.
OrderedJson or_empty_list(const OrderedJson& value) { return value.is_null() ? OrderedJson::array() : value; }

// Fields are appended, never merged, so their order in the document is the order of the set calls.
struct DocumentBuilder {
  EngineDocument fields;
  DocumentBuilder& set(std::string_view key, std::string value) {
    fields.emplace_back(std::string(key), std::move(value));
    return *this;
  }
};

// JSON text of at most kMaxShownJsonBytes, its value shortened when needed.
std::string bounded_json_text(const OrderedJson& value) {
  // The full text is produced first; bounded_json is only called when it exceeds
  // kMaxShownJsonBytes.
  std::string text = json_text(value);
  if (text.size() <= kMaxShownJsonBytes) return text;
  return json_text(bounded_json(value, kMaxShownJsonBytes));
}

// Text already within the limit is returned untouched, without being parsed.
std::string bounded_json_text(std::string text) {
  if (text.size() <= kMaxShownJsonBytes) return text;
  const OrderedJson value = parse_json_or_discarded<OrderedJson>(text);
  // Over-long text that does not parse is replaced by the text of an empty array.
  return bounded_json_text(value.is_discarded() ? OrderedJson::array() : value);
}

// Every document has exactly these nine fields in this order; `tags` must already be JSON text and
// is bounded like metadata_json.
EngineDocument document(std::string doc_id, std::string name, std::string_view doc_type, std::string_view platform,
                        std::string_view category, std::string description, std::string tags, std::string queries,
                        const OrderedJson& metadata) {
  DocumentBuilder builder;
  // Nine matches the nine set calls below.
  builder.fields.reserve(9);
  builder.set("doc_id", std::move(doc_id))
      .set("name", std::move(name))
      .set("doc_type", std::string(doc_type))
      .set("platform", std::string(platform))
      .set("category", std::string(category))
      .set("description", std::move(description))
      .set("tags", bounded_json_text(std::move(tags)))
      .set("queries", std::move(queries))
      .set("metadata_json", bounded_json_text(metadata));
  return std::move(builder.fields);
}

// A null description becomes "", while a non-string one such as a number becomes its text form.
std::string description_of(const OrderedJson& value) { return value.is_null() ? "" : text_of(value); }

const OrderedJson& model_uid_of(const OrderedJson& row) { return at(row, "model_uid"); }

// Collects the first capture group of successive matches, keeping only distinct values, until
// `most` distinct values are held or the text runs out.
std::vector<std::string> all_matches(const Regex& regex, std::string_view text, std::size_t most) {
  std::vector<std::string> found;
  std::size_t offset = 0;
  while (offset <= text.size() && found.size() < most) {
    const auto match = regex.search(text, offset);
    // Any outcome other than found ends the scan, returning what was found so far.
    if (match.outcome != Regex::Outcome::found) break;
    if (match.has_group) {
      std::string value(text.substr(match.group_begin, match.group_end - match.group_begin));
      // A repeated capture is dropped, so the first occurrence fixes the order.
      if (std::find(found.begin(), found.end(), value) == found.end()) found.push_back(std::move(value));
    }
    // An empty match moves on by one byte; otherwise the same empty match would be found forever.
    offset = match.end > match.begin ? match.end : match.begin + 1;
  }
  return found;
}

// Keyed by the pattern pointer, not its text, so each string literal gets one entry per thread.
const Regex& compiled(const char* pattern, bool case_sensitive) {
  // Patterns of this file only; they compile or the build is wrong. One
  // cache per thread: a rebuild transforms on several threads at once.
  thread_local std::map<const char*, Regex> cache;
  auto found = cache.find(pattern);
  if (found == cache.end()) {
    RegexOptions options;
    options.utf = false;
    options.case_sensitive = case_sensitive;
    // Each thread compiles a pattern on its first use only; later calls reuse the cached Regex.
    found = cache.emplace(pattern, Regex::compile(pattern, options).value()).first;
  }
  return found->second;
}

// Every text inside a JSON value, unescaped, one per line.
void collect_texts(const OrderedJson& value, std::string& out) {
  // Only string values are gathered; iterating an object visits its values, so keys are never
  // collected.
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out += '\n';
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_texts(item, out);
  }
}

// Wraps the extracted names as a JSON array for the related_services member.
OrderedJson services_in(std::string_view text) { return OrderedJson(extract_service_names(text)); }

// Classifies a target by a substring of its lowercased datasource type, checked in the order
// prometheus, loki, elasticsearch; for example type "Loki" gives "logql".
std::string query_language(const OrderedJson& target) {
  const OrderedJson& datasource = at(target, "datasource");
  if (datasource.is_object()) {
    std::string type = at(datasource, "type").is_string() ? at(datasource, "type").get<std::string>() : "";
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type.find("prometheus") != std::string::npos) return "promql";
    if (type.find("loki") != std::string::npos) return "logql";
    if (type.find("elasticsearch") != std::string::npos) return "lucene";
  }
  // A target with no datasource object (or an unrecognised type) still counts as promql when it
  // has an `expr` member.
  return target.is_object() && target.contains("expr") ? "promql" : "unknown";
}

// A query value: a non-empty text as is; an object's `first` member, else
// its `second`, else its whole text form; anything else is no text.
std::optional<std::string> query_text(const OrderedJson& value, std::string_view first, std::string_view second) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
  }
  if (value.is_object()) {
    // Example: {"query": "", "expr": "up"} with first = "query" skips the empty query and returns
    // "up".
    const OrderedJson& chosen = !empty_value(at(value, first)) ? at(value, first) : at(value, second);
    const OrderedJson& picked = !empty_value(chosen) ? chosen : value;
    // A chosen member that is not a string, such as a number or nested object, gives no text.
    if (picked.is_string()) return picked.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Joins with single spaces, stopping after the first `most` parts.
std::string join(const std::vector<std::string>& parts, std::size_t most = SIZE_MAX) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size() && i < most; ++i) {
    if (i > 0) joined += ' ';
    joined += parts[i];
  }
  return joined;
}

// Makes one dashboard document followed by one document per panel that is not of type "row".
std::vector<EngineDocument> grafana_dashboard(const OrderedJson& row, const OrderedJson& metadata) {
  const OrderedJson& inner = at(metadata, "dashboard");
  // The dashboard may sit under a `dashboard` member or be the metadata itself.
  const OrderedJson& dashboard = !inner.is_null() ? inner : metadata;
  // An empty or non-object dashboard yields no documents at all, not even through the generic
  // builder.
  if (empty_value(dashboard) || !dashboard.is_object()) return {};
  const std::string uid = first_text({at(dashboard, "uid"), model_uid_of(row)});
  // The title falls back to the uid, which itself falls back to the row's model_uid.
  const std::string title = first_text({at(dashboard, "title")}, uid);

  OrderedJson variables = OrderedJson::array();
  for (const auto& variable : or_empty_list(at(at(dashboard, "templating"), "list"))) {
    const OrderedJson& current = at(variable, "current");
    variables.push_back({{"name", at(variable, "name")},
                         {"label", at(variable, "label")},
                         {"current_value", current.is_object() ? at(current, "value") : current}});
  }
  const OrderedJson& panels = at(dashboard, "panels");
  std::string all_texts;
  // Every string in the whole dashboard, panel queries included, feeds the dashboard's
  // related_services.
  collect_texts(dashboard, all_texts);

  std::vector<EngineDocument> documents;
  documents.push_back(document("dashboard_grafana_" + uid, title, "dashboard", "grafana", "dashboards",
                               description_of(at(dashboard, "description")),
                               json_text(or_empty_list(at(dashboard, "tags"))), "",
                               OrderedJson{{"dashboard_uid", uid},
                                    {"panel_count", panels.is_array() ? panels.size() : 0},
                                    {"variables", variables},
                                    {"related_services", services_in(all_texts)}}));
  // Without a panels array only the dashboard document is returned.
  if (!panels.is_array()) return documents;
  for (const auto& panel : panels) {
    if (at(panel, "type") == "row") continue;
    // A panel without an id gives an empty panel_id; with uid "abc" and id 4 the doc_id is
    // "panel_grafana_abc_4", without an id "panel_grafana_abc_".
    const std::string panel_id = at(panel, "id").is_null() ? "" : text_of(at(panel, "id"));
    const std::string panel_title = first_text({at(panel, "title")}, "Untitled Panel");
    std::vector<std::string> texts;
    OrderedJson queries = OrderedJson::array();
    if (at(panel, "targets").is_array()) {
      for (const auto& target : at(panel, "targets")) {
        // `expr` is preferred over `query`; query_text then looks inside an object value for
        // "query" before "expr".
        const OrderedJson& value = !empty_value(at(target, "expr")) ? at(target, "expr") : at(target, "query");
        auto text = query_text(value, "query", "expr");
        // Targets that give no text are left out of both the stored queries and the searchable
        // text.
        if (!text) continue;
        queries.push_back(
            {{"query_text", *text}, {"query_language", query_language(target)}, {"metrics", extract_metric_names(*text)}});
        texts.push_back(std::move(*text));
      }
    }
    const std::string joined = join(texts);
    // Panel documents carry no tags, and their queries field is every query joined by spaces.
    documents.push_back(document("panel_grafana_" + uid + "_" + panel_id, panel_title, "panel", "grafana",
                                 "dashboards", description_of(at(panel, "description")), "[]", joined,
                                 OrderedJson{{"panel_id", panel_id},
                                      {"dashboard_uid", uid},
                                      {"dashboard_name", title},
                                      {"panel_type", at(panel, "type").is_null() ? OrderedJson("") : at(panel, "type")},
                                      {"queries", queries},
                                      {"related_services", services_in(joined)}}));
  }
  return documents;
}

std::vector<EngineDocument> one(EngineDocument document) {
  std::vector<EngineDocument> documents;
  documents.push_back(std::move(document));
  return documents;
}

std::string tags_of(const OrderedJson& value) { return json_text(or_empty_list(value)); }

// Every listed key is present in the result, null when the metadata lacks it, so stored metadata
// has the same members for each document of a type.
OrderedJson pick(const OrderedJson& metadata, std::initializer_list<const char*> keys) {
  OrderedJson picked = OrderedJson::object();
  for (const char* key : keys) picked[key] = at(metadata, key);
  return picked;
}

// Name and namespace come from the object's own metadata, the namespace defaulting to "default";
// for deployment "api" in "prod" the doc_id is "infra_kubernetes_deployment_prod_api" and the name
// "prod/api".
std::vector<EngineDocument> kubernetes(const OrderedJson& row, const OrderedJson& metadata, std::int64_t model_type) {
  const OrderedJson& object_metadata = at(metadata, "metadata");
  const std::string name = first_text({at(object_metadata, "name"), model_uid_of(row)});
  const std::string ns = first_text({at(object_metadata, "namespace")}, "default");
  const OrderedJson& labels = at(object_metadata, "labels");
  OrderedJson tags = OrderedJson::array();
  if (labels.is_object()) {
    for (const auto& [key, value] : labels.items()) {
      // At most ten labels become "key=value" tags, in the object's iteration order.
      if (tags.size() == 10) break;
      tags.push_back(key + "=" + text_of(value));
    }
  }
  const OrderedJson& spec = at(metadata, "spec");
  OrderedJson details;
  std::string doc_id, display, description;
  if (model_type == core::protos::KUBERNETES_NAMESPACE) {
    // A namespace's doc_id uses its name alone, since it has no namespace of its own.
    doc_id = "infra_kubernetes_namespace_" + name;
    display = name;
    description = "Kubernetes namespace: " + name;
    details = {{"component_type", "kubernetes_namespace"}, {"category", "compute"}, {"labels", labels},
               {"status", at(metadata, "status")}};
  } else if (model_type == core::protos::KUBERNETES_DEPLOYMENT) {
    doc_id = "infra_kubernetes_deployment_" + ns + "_" + name;
    display = ns + "/" + name;
    description = "Kubernetes deployment: " + name + " in namespace " + ns;
    details = {{"component_type", "kubernetes_deployment"}, {"category", "compute"}, {"namespace", ns},
               {"labels", labels}, {"replicas", at(spec, "replicas")}, {"status", at(metadata, "status")}};
  } else {
    // Any model type other than namespace or deployment is built as a service.
    doc_id = "infra_kubernetes_service_" + ns + "_" + name;
    display = ns + "/" + name;
    description = "Kubernetes service: " + name + " in namespace " + ns;
    details = {{"component_type", "kubernetes_service"}, {"category", "compute"}, {"namespace", ns},
               {"labels", labels}, {"service_type", at(spec, "type")}, {"cluster_ip", at(spec, "clusterIP")},
               {"ports", or_empty_list(at(spec, "ports"))}};
  }
  return one(document(doc_id, display, "infra_component", "kubernetes", "infrastructure", description,
                      json_text(tags), "", details));
}

// Only the first 20 widgets are scanned; each request's `q` is preferred over `query`.
std::vector<EngineDocument> datadog_dashboard(const OrderedJson& row, const OrderedJson& metadata) {
  const std::string id = first_text({at(metadata, "id"), model_uid_of(row)});
  const OrderedJson& widgets = at(metadata, "widgets");
  std::vector<std::string> texts;
  if (widgets.is_array()) {
    for (std::size_t i = 0; i < widgets.size() && i < 20; ++i) {
      const OrderedJson& requests = at(at(widgets[i], "definition"), "requests");
      if (!requests.is_array()) continue;
      for (const auto& request : requests) {
        if (!request.is_object()) continue;
        const OrderedJson& value = !empty_value(at(request, "q")) ? at(request, "q") : at(request, "query");
        if (auto text = query_text(value, "query", "q")) texts.push_back(std::move(*text));
      }
    }
  }
  // The searchable queries field holds at most ten query texts, while related_services below uses
  // all of them.
  return one(document("dashboard_datadog_" + id, first_text({at(metadata, "title")}, id), "dashboard", "datadog",
                      "dashboards", description_of(at(metadata, "description")), tags_of(at(metadata, "tags")),
                      join(texts, 10),
                      OrderedJson{{"dashboard_id", id},
                           {"widget_count", widgets.is_array() ? widgets.size() : 0},
                           {"related_services", services_in(join(texts))}}));
}

std::vector<EngineDocument> cloudwatch_log_groups(const OrderedJson& row, const OrderedJson& metadata) {
  auto one_group = [&row](const OrderedJson& group) {
    const std::string name = first_text({at(group, "logGroupName"), model_uid_of(row)});
    std::string doc_id = "aws_log_group_" + name;
    // Slashes become underscores only in the doc_id: group "/aws/lambda/x" gets doc_id
    // "aws_log_group__aws_lambda_x" but keeps its name.
    std::replace(doc_id.begin(), doc_id.end(), '/', '_');
    return document(doc_id, name, "log_group", "aws", "logs", "CloudWatch Log Group: " + name, "[]", "",
                    pick(group, {"logGroupName", "arn", "storedBytes", "retentionInDays", "creationTime"}));
  };
  // The extractor may report one asset holding every group.
  const OrderedJson& groups = at(metadata, "log_groups");
  // With a log_groups array, each object element becomes a document and anything else is skipped,
  // so an empty array yields none.
  if (groups.is_array()) {
    std::vector<EngineDocument> documents;
    for (const auto& group : groups) {
      if (group.is_object()) documents.push_back(one_group(group));
    }
    return documents;
  }
  // Without the array the metadata itself is treated as the single group.
  return one(one_group(metadata));
}

// Any row no specific builder handles becomes an "asset" document holding the whole metadata.
std::vector<EngineDocument> generic(const OrderedJson& row, const OrderedJson& metadata) {
  const OrderedJson& connector = at(row, "connector_type");
  const std::int64_t connector_type = connector.is_number_integer() ? connector.get<std::int64_t>() : 0;
  const std::string platform(get_platform_for_connector(connector_type));
  // A null model_uid gives an empty uid rather than "None".
  const std::string uid = text_of(model_uid_of(row).is_null() ? OrderedJson("") : model_uid_of(row));
  // A stored alert rule keeps its title inside the rule (in `grafana_alert`
  // for a Grafana-managed one).
  const OrderedJson& rule = at(metadata, "alert_rule_json");
  const std::string name = first_text(
      {at(metadata, "name"), at(metadata, "title"), at(rule, "title"), at(at(rule, "grafana_alert"), "title")}, uid);
  // The doc_id combines platform, the text form of model_type and uid; a null model_type appears
  // as "None".
  return one(document("asset_" + platform + "_" + text_of(at(row, "model_type")) + "_" + uid, name, "asset", platform,
                      "other",
                      description_of(at(metadata, "description")), tags_of(at(metadata, "tags")), "", metadata));
}

// Tests the pairs in order and returns the first builder that matches; unmatched rows go to
// generic.
std::vector<EngineDocument> specific(const OrderedJson& row, const OrderedJson& metadata, std::int64_t connector_type,
                                     std::int64_t model_type) {
  namespace p = core::protos;
  const OrderedJson& uid = model_uid_of(row);
  auto pair = [&](p::Source c, p::SourceModelType m) { return connector_type == c && model_type == m; };
  if (pair(p::GRAFANA, p::GRAFANA_DASHBOARD)) return grafana_dashboard(row, metadata);
  if (pair(p::GRAFANA, p::GRAFANA_DATASOURCE)) {
    const std::string model_uid = text_of(uid);
    // The datasource's type is both its description ("Grafana <type> datasource") and its single
    // tag, "" when absent.
    return one(document("datasource_grafana_" + model_uid, first_text({at(metadata, "name")}, model_uid),
                        "datasource", "grafana", "datasources", "Grafana " + first_text({at(metadata, "type")}) + " datasource",
                        json_text(OrderedJson::array({at(metadata, "type").is_null() ? OrderedJson("") : at(metadata, "type")})), "",
                        metadata));
  }
  if (pair(p::DATADOG, p::DATADOG_SERVICE)) {
    const std::string service = first_text({at(metadata, "name"), uid});
    OrderedJson details = {{"service_name", service}, {"apm_platform", "datadog"}};
    if (metadata.is_object()) {
      // Metadata members are copied over the two set first, so a metadata `service_name` or
      // `apm_platform` replaces them.
      for (const auto& [key, value] : metadata.items()) details[key] = value;
    }
    return one(document("service_datadog_" + service, service, "service", "datadog", "services",
                        "Datadog APM service: " + service, tags_of(at(metadata, "tags")), "", details));
  }
  if (pair(p::DATADOG, p::DATADOG_DASHBOARD)) return datadog_dashboard(row, metadata);
  if (pair(p::DATADOG, p::DATADOG_MONITOR)) {
    const std::string id = first_text({at(metadata, "id"), uid});
    // The monitor's query is both its searchable queries field and the source of its related
    // services.
    const std::string query = first_text({at(metadata, "query")});
    return one(document("monitor_datadog_" + id, first_text({at(metadata, "name")}, id), "monitor", "datadog",
                        "monitors", description_of(at(metadata, "message")), tags_of(at(metadata, "tags")), query,
                        OrderedJson{{"monitor_id", id},
                             {"monitor_type", at(metadata, "type")},
                             {"query", query},
                             {"related_services", services_in(query)}}));
  }
  // Only these three Kubernetes model types go to the kubernetes builder; other Kubernetes rows
  // fall through to generic.
  if (connector_type == p::KUBERNETES &&
      (model_type == p::KUBERNETES_NAMESPACE || model_type == p::KUBERNETES_DEPLOYMENT ||
       model_type == p::KUBERNETES_SERVICE)) {
    return kubernetes(row, metadata, model_type);
  }
  if (pair(p::GITHUB, p::GITHUB_REPOSITORY)) {
    const std::string name = first_text({at(metadata, "name"), uid});
    // The full name falls back to the short name and is used in the fallback description.
    const std::string full_name = first_text({at(metadata, "full_name")}, name);
    OrderedJson details = {{"component_type", "github_repo"}, {"category", "other"}, {"full_name", full_name}};
    details.update(pick(metadata, {"default_branch", "language", "visibility"}));
    // Star and fork counts are stored under shorter keys than the metadata uses.
    details["stars"] = at(metadata, "stargazers_count");
    details["forks"] = at(metadata, "forks_count");
    return one(document("infra_github_repo_" + name, name, "infra_component", "github", "other",
                        first_text({at(metadata, "description")}, "GitHub repository: " + full_name),
                        tags_of(at(metadata, "topics")), "", details));
  }
  if (pair(p::SENTRY, p::SENTRY_PROJECT)) {
    const std::string name = first_text({at(metadata, "name"), at(metadata, "slug"), uid});
    // The doc_id uses the slug, falling back to the display name, which may itself have come from
    // the uid.
    const std::string slug = first_text({at(metadata, "slug")}, name);
    return one(document("sentry_project_" + slug, name, "project", "sentry", "other", "Sentry project: " + name,
                        tags_of(at(metadata, "features")), "",
                        pick(metadata, {"slug", "id", "status", "platform", "dateCreated", "features"})));
  }
  if (pair(p::CLOUDWATCH, p::CLOUDWATCH_LOG_GROUP)) return cloudwatch_log_groups(row, metadata);
  if (pair(p::CLOUDWATCH, p::CLOUDWATCH_ALARMS)) {
    const std::string name = first_text({at(metadata, "AlarmName"), uid});
    return one(document("aws_alarm_" + name, name, "alarm", "aws", "monitors",
                        first_text({at(metadata, "AlarmDescription")}, "CloudWatch Alarm: " + name),
                        tags_of(at(metadata, "Dimensions")), first_text({at(metadata, "MetricName")}),
                        pick(metadata, {"AlarmName", "AlarmArn", "MetricName", "Namespace", "Statistic", "Threshold",
                                        "ComparisonOperator", "StateValue", "Dimensions"})));
  }
  if (pair(p::CLOUDWATCH, p::CLOUDWATCH_DASHBOARD)) {
    const std::string name = first_text({at(metadata, "DashboardName"), at(metadata, "dashboard_name"), uid});
    OrderedJson details = pick(metadata, {"DashboardName", "DashboardArn"});
    const OrderedJson& modified = at(metadata, "LastModified");
    // LastModified is stored as text when present; null stays null.
    details["LastModified"] = modified.is_null() ? OrderedJson() : OrderedJson(text_of(modified));
    details["Size"] = at(metadata, "Size");
    return one(document("aws_dashboard_" + name, name, "dashboard", "aws", "dashboards",
                        "CloudWatch Dashboard: " + name, "[]", "", details));
  }
  if (pair(p::CLOUDWATCH, p::RDS_INSTANCES)) {
    const std::string id = first_text({at(metadata, "DBInstanceIdentifier"), uid});
    OrderedJson details = {{"component_type", "rds_instance"}};
    details.update(pick(metadata, {"DBInstanceIdentifier", "DBInstanceClass", "Engine", "EngineVersion",
                                   "DBInstanceStatus", "Endpoint", "AvailabilityZone", "MultiAZ"}));
    // The description names the engine, for example "RDS Instance: db1 (postgres)", or "unknown"
    // without one.
    return one(document("aws_rds_" + id, id, "infra_component", "aws", "infrastructure",
                        "RDS Instance: " + id + " (" + first_text({at(metadata, "Engine")}, "unknown") + ")",
                        tags_of(at(metadata, "TagList")), "", details));
  }
  if (pair(p::CLOUDWATCH, p::ECS_CLUSTER)) {
    const std::string name = first_text({at(metadata, "clusterName"), at(metadata, "cluster_name"), uid});
    OrderedJson details = {{"component_type", "ecs_cluster"}};
    details.update(pick(metadata, {"clusterName", "clusterArn", "status", "registeredContainerInstancesCount",
                                   "runningTasksCount", "pendingTasksCount", "activeServicesCount"}));
    return one(document("aws_ecs_cluster_" + name, name, "infra_component", "aws", "infrastructure",
                        "ECS Cluster: " + name, tags_of(at(metadata, "tags")), "", details));
  }
  if (pair(p::CLOUDWATCH, p::ECS_SERVICE)) {
    const std::string name = first_text({at(metadata, "serviceName"), uid});
    const std::string arn = first_text({at(metadata, "clusterArn")});
    // The cluster is the text after the last '/' of clusterArn, the whole value when there is no
    // slash, and "" when the ARN is absent; "x/main" gives "main".
    const std::string cluster = arn.substr(arn.find_last_of('/') == std::string::npos ? 0 : arn.find_last_of('/') + 1);
    return one(document("aws_ecs_service_" + cluster + "_" + name, name, "service", "aws", "services",
                        "ECS Service: " + name + " (Cluster: " + cluster + ")", tags_of(at(metadata, "tags")), "",
                        pick(metadata, {"serviceName", "serviceArn", "clusterArn", "status", "desiredCount",
                                        "runningCount", "taskDefinition", "launchType"})));
  }
  // Rows of a known connector but an unhandled model type are indexed generically too.
  return generic(row, metadata);
}

}  // namespace

// All JSON text written into documents goes through the same one-line lossy encoding.
std::string json_text(const OrderedJson& value) { return encode_line_lossy(value); }

std::vector<std::string> extract_service_names(std::string_view text) {
  if (text.empty()) return {};
  // Case-insensitive: a service, job, app or namespace keyword, then '=' or ':', an optional
  // quote, and the name; for `{service="checkout"}` it gives "checkout". Up to ten distinct names.
  return all_matches(compiled("(?:service|job|app|namespace)[=:][\"'`]?([A-Za-z0-9_-]+)", false), text, 10);
}

// Two passes share one list of at most 20: first every identifier followed by '{' or '(', then
// every other identifier of three or more characters that starts none of the skipped words.
std::vector<std::string> extract_metric_names(std::string_view query) {
  if (query.empty()) return {};
  // This pass keeps function names too: "sum(rate(http_requests_total[5m]))" yields "sum" and
  // "rate" here.
  std::vector<std::string> names =
      all_matches(compiled("([A-Za-z_:][A-Za-z0-9_:]*)[ \\t]*[{(]", true), query, 20);
  // Matched as prefixes, so "summary_count" and "order_total" are skipped as well as "sum" itself;
  // the first pass does not apply this list.
  static constexpr std::string_view kSkipped[] = {"by", "on", "and", "or", "sum", "avg", "rate", "max", "min"};
  for (auto& name :
       all_matches(compiled("(?<![A-Za-z0-9_:])([A-Za-z_][A-Za-z0-9_:]{2,})", true), query, SIZE_MAX)) {
    if (names.size() >= 20) break;
    const bool skipped = std::any_of(std::begin(kSkipped), std::end(kSkipped),
                                     [&name](std::string_view word) { return name.starts_with(word); });
    // Names already found are not repeated.
    if (!skipped && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<EngineDocument> transform_asset(const OrderedJson& row) {
  const OrderedJson& metadata_value = at(row, "metadata");
  // A metadata value that is not an object is treated as an empty object, so builders still run
  // and fall back to uid-based names.
  const OrderedJson metadata = metadata_value.is_object() ? metadata_value : OrderedJson::object();
  const OrderedJson& connector = at(row, "connector_type");
  const OrderedJson& model = at(row, "model_type");
  // Non-integer types become 0, which matches no specific builder unless a constant equals 0.
  const std::int64_t connector_type = connector.is_number_integer() ? connector.get<std::int64_t>() : 0;
  const std::int64_t model_type = model.is_number_integer() ? model.get<std::int64_t>() : 0;
  try {
    return specific(row, metadata, connector_type, model_type);
  } catch (const std::exception& error) {
    worker_log().error("Error transforming asset " + text_of(at(row, "id")) + ": " + error.what());
    // A builder that throws is logged and the row is indexed generically instead; an exception
    // from generic itself leaves this function.
    return generic(row, metadata);
  }
}

}  // namespace morvane::worker::search
