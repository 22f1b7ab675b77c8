/*
 * Runs the hosted platform's five tasks (list and get deploys, list and get services, fetch a
 * service's logs), each through a fresh processor built from the connector's API key. Every
 * execute method wraps its work in told_as, so any failure, a missing id included, comes out as
 * one ToolkitError that starts with the task's name. Single answers go through shaped and
 * api_result as a recorded GET with status 200. Deploy lists and log pages are read in place and
 * written straight into the result's body text. The constructor registers each task with its form
 * fields, and get_resolved_task checks a task against that registry.
 */
#include "families/render/render_source_manager.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>

#include "common/http/url.h"
#include "common/text.h"
#include "core/framework/resolved_task.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/render/render_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::RENDER;
// Starts every error text thrown by get_resolved_task, so the caller can tell a resolution failure
// from an execution failure.
constexpr std::string_view kResolve = "RenderSourceManager.get_resolved_task:: ";
constexpr std::string_view kMember = "render";
constexpr std::string_view kLogsReference =
    " See the vendor's log-listing API reference (GET /v1/logs) for the accepted values.";

// Builds a processor for one task: a null connector, a connector with no keys, or a key that is
// blank after trimming each throws before any request is made.
std::unique_ptr<RenderAPIProcessor> processor_for(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Render"));
  if (connector->keys().empty()) throw ToolkitError("Render connector keys are required");
  std::string api_key;
  // If several keys have the API-key type, the last one wins; keys of any other type are ignored.
  for (const auto& key : connector->keys()) {
    if (key.key_type() == protos::RENDER_API_KEY) api_key = key.key().value();
  }
  if (trim(api_key).empty()) throw ToolkitError("Render API key is required in connector keys");
  auto processor = std::make_unique<RenderAPIProcessor>(api_key);
  // Each call builds a new processor, so the shared deadline starts anew for each task and covers
  // every request that task makes, such as a log read's service lookup and its log page.
  processor->share_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// Returns the value trimmed, so "  srv-1 " becomes "srv-1"; a value that is empty or only spaces
// throws with the `missing` text.
std::string required(const std::string& value, const char* missing) {
  std::string text(trim(value));
  if (text.empty()) throw ToolkitError(missing);
  return text;
}

//! A list answer as {<word>: list, count}; an object as it is.
Json shaped(Json answer, const char* word) {
  // Wraps a list so the result says how many came: a list of 3 deploys becomes {"deploy": [...],
  // "count": 3}.
  if (!answer.is_array()) return answer;
  const size_t count = answer.size();
  return {{word, std::move(answer)}, {"count", count}};
}

// Builds the recorded response only after the processor has returned, because the processor throws
// on any non-2xx status or non-JSON body; so 200 is the only status recorded here.
TaskOutcome api_result(const std::string& url, Json body) {
  ApiResponseSpec response;
  response.request_method = "GET";
  response.request_url = url;
  response.response_status = 200;
  response.response_body = std::move(body);
  return TaskOutcome::one(api_response_result(kSource, response));
}

template <class Body>
TaskOutcome told_as(std::string_view prefix, Body&& body) {
  // Every std::exception, the manager's own ToolkitErrors included, is thrown again with the
  // prefix, e.g. "Error executing get deploy task: Service ID is required". Exceptions not derived
  // from std::exception pass through unchanged.
  try {
    return body();
  } catch (const std::exception& error) {
    throw ToolkitError(std::string(prefix) + error.what());
  }
}

// Encodes the id the same way in each recorded request URL, so what is logged matches the encoded
// path segments the processor sends.
std::string segment_text(const std::string& id) { return http::percent_encode(id); }

// Every log filter is an optional text field whose help ends with the shared reference sentence,
// e.g. accepts "task names" gives "Comma-separated list of task names." followed by that sentence.
protos::FormField filter_field(std::string key, std::string label, std::string accepts) {
  return form_field(std::move(key), std::move(label), protos::STRING, true,
                    "Comma-separated list of " + accepts + "." + std::string(kLogsReference));
}

}  // namespace

RenderSourceManager::RenderSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &RenderTask::default_instance();
  // Makes a new field on each call, because the same Service ID field goes into three different
  // task forms.
  const auto service_field = [] { return form_field("service_id", "Service ID", STRING, false, "Enter the Render service ID"); };
  auto previews = form_field("include_previews", "Include Preview Services", protos::BOOLEAN, true,
                             "Whether to include preview services");
  // The previews flag shows as a checkbox that is unticked by default.
  previews.set_form_field_type(protos::CHECKBOX_FT);
  previews.mutable_default_value()->set_type(protos::BOOLEAN);
  previews.mutable_default_value()->mutable_boolean()->set_value(false);
  // Binds each execute method to this manager and records its result type, display name, category
  // and form fields under the task type.
  const auto entry = [this](auto method, std::string name, std::string category, std::vector<protos::FormField> fields) {
    return TaskTypeEntry{bind(this, method), {}, PlaybookTaskResultType::API_RESPONSE, std::move(name),
                         std::move(category), std::move(fields)};
  };
  task_type_callable_map[RenderTask::LIST_DEPLOYS] =
      entry(&RenderSourceManager::execute_list_deploys, "List Deployments", "Deployments", {service_field()});
  task_type_callable_map[RenderTask::GET_DEPLOY] =
      entry(&RenderSourceManager::execute_get_deploy, "Get Deployment Details", "Deployments",
            {service_field(), form_field("deploy_id", "Deployment ID", STRING, false, "Enter the deployment ID")});
  task_type_callable_map[RenderTask::LIST_SERVICES] =
      entry(&RenderSourceManager::execute_list_services, "List Services", "Services", {previews});
  task_type_callable_map[RenderTask::GET_SERVICE] =
      entry(&RenderSourceManager::execute_get_service, "Get Service Details", "Services", {service_field()});
  // The form's snake_case filter keys (status_code, task_run) are turned into the API's names
  // (statusCode, taskRun) in execute_fetch_logs.
  task_type_callable_map[RenderTask::FETCH_LOGS] = entry(
      &RenderSourceManager::execute_fetch_logs, "Fetch Service Logs", "Logs",
      {service_field(), form_field("start_time", "Start Time", STRING, true, "Start time for logs in ISO format (optional)"),
       form_field("end_time", "End Time", STRING, true, "End time for logs in ISO format (optional)"),
       form_field("limit", "Limit", LONG, true, "Maximum number of log entries to fetch (1-100, optional, defaults to 20)"),
       filter_field("instance", "Instance ID", "instance ids"),
       filter_field("host", "Host", "hosts; wildcards and regular expressions are accepted"),
       filter_field("status_code", "Status Code", "HTTP status codes; wildcards and regular expressions are accepted"),
       filter_field("method", "HTTP Method", "HTTP methods"), filter_field("task", "Task", "task names"),
       filter_field("task_run", "Task Run", "task run ids"),
       filter_field("level", "Log Level", "log levels; wildcards and regular expressions are accepted"),
       filter_field("type", "Log Type", "log types"),
       filter_field("text", "Text", "texts to search for; wildcards and regular expressions are accepted"),
       filter_field("path", "Path", "request paths; wildcards and regular expressions are accepted")});

  auto key = sensitive(form_field("api_key", "API Key", STRING, false, "Enter your Render API Key"));
  key.mutable_helper_text()->set_value("Get your API key from Render Dashboard > Account Settings > API Keys");
  FormConfig config;
  config.name = "Render API Key Connection";
  config.description = "Connect to Render using your API Key.";
  // The form key "RENDER_API_KEY" matches the key type that processor_for looks for among the
  // connector's keys.
  config.form_fields = {{"RENDER_API_KEY", key}};
  connector_form_configs = {config};
  connector_type_details = {"Render", std::string(CLOUD_MANAGED_SERVICES)};
}

std::unique_ptr<Processor> RenderSourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json& /*options*/) const {
  return processor_for(&connector);
}

// Global variables are ignored: the task is only checked, then handed on unchanged with a copy of
// its Render member.
ResolvedTask RenderSourceManager::get_resolved_task(const Json& /*global_variable_set*/,
                                                    const PlaybookTask& input_task) const {
  if (input_task.source() != kSource) {
    throw ToolkitError(std::string(kResolve) + "Applicable Source not found for task");
  }
  const Json task_json = proto_to_dict(&input_task);
  const auto member = task_json.find(kMember);
  // Works on the task's JSON form, so a member that is missing, not an object, or an empty object
  // is all refused in the same way.
  if (member == task_json.end() || !member->is_object() || member->empty()) {
    throw ToolkitError(std::string(kResolve) + "No task definition found for: " + std::string(kMember));
  }
  ResolvedTask resolved;
  resolved.task = input_task;
  auto message = std::make_unique<RenderTask>(input_task.render());
  const auto entry = task_type_callable_map.find(message->type());
  if (entry == task_type_callable_map.end()) {
    throw ToolkitError(std::string(kResolve) + "Task type " + std::to_string(static_cast<int>(message->type())) +
                       " not supported for source: " + std::string(kMember));
  }
  const std::string type_name = RenderTask::TaskType_Name(message->type());
  if (!entry->second.form_fields) {
    throw ToolkitError(std::string(kResolve) + "Form fields not found for task type: " + type_name);
  }
  // Looks up the type's own sub-object by its lowercased enum name, e.g. FETCH_LOGS gives
  // "fetch_logs".
  const auto sub = member->find(ascii_lower(type_name));
  const bool empty = sub == member->end() || !sub->is_object() || sub->empty();
  const auto& fields = *entry->second.form_fields;
  const bool some_required =
      std::any_of(fields.begin(), fields.end(), [](const protos::FormField& field) { return !field.is_optional(); });
  // A type whose form fields are all optional resolves even when its sub-object is missing or
  // empty; only a type with at least one required field needs one.
  if (empty && some_required) {
    throw ToolkitError(std::string(kResolve) + "Required fields missing for task type: " + type_name);
  }
  resolved.task_message = std::move(message);
  return resolved;
}

TaskOutcome RenderSourceManager::execute_list_deploys(const TimeRange& /*time_range*/, const RenderTask& task,
                                                      const Connector* connector) const {
  return told_as("Error executing list deploys task: ", [&] {
    auto processor = processor_for(connector);
    const std::string service = required(task.list_deploys().service_id().value(), "Service ID is required");
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Service -> {}", {"Render", service});
    // The deploys are read in place and the body written straight as text.
    AnswerItems deploys = processor->list_deploys(service);
    // The count is taken before the body is written; the empty "deploys" array in the frame is
    // where the path {"deploys"} points when api_body_text writes the items.
    const Json frame = {{"count", deploys.size()}, {"deploys", Json::array()}};
    JsonTextBytes body = api_body_text(deploys, frame, {"deploys"});
    ApiResponseSpec response;
    response.request_method = "GET";
    // No response_body is set here, because the deploys travel as the body text passed to
    // TaskOutcome::one next to the result.
    response.request_url = "/services/" + segment_text(service) + "/deploys";
    response.response_status = 200;
    return TaskOutcome::one(api_response_result(kSource, response), std::move(body));
  });
}

TaskOutcome RenderSourceManager::execute_get_deploy(const TimeRange& /*time_range*/, const RenderTask& task,
                                                    const Connector* connector) const {
  return told_as("Error executing get deploy task: ", [&] {
    auto processor = processor_for(connector);
    const std::string service = required(task.get_deploy().service_id().value(), "Service ID is required");
    const std::string deploy = required(task.get_deploy().deploy_id().value(), "Deployment ID is required");
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Service -> {}, Deploy -> {}",
                           {"Render", service, deploy});
    return api_result("/services/" + segment_text(service) + "/deploys/" + segment_text(deploy),
                      shaped(processor->get_deploy(service, deploy), "deploy"));
  });
}

TaskOutcome RenderSourceManager::execute_list_services(const TimeRange& /*time_range*/, const RenderTask& task,
                                                       const Connector* connector) const {
  return told_as("Error executing list services task: ", [&] {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Operation -> {}", {"Render", "list services"});
    std::string cut;
    // Passing `cut` makes a walk that stops on a later page or at the bound return the services
    // gathered so far, not throw; only a failing first page still throws.
    Json body = shaped(processor->list_services(task.list_services().include_previews().value(), &cut), "services");
    // A walk cut short says where, next to what it listed.
    if (!cut.empty()) body["cut"] = cut;
    return api_result("/services", std::move(body));
  });
}

TaskOutcome RenderSourceManager::execute_get_service(const TimeRange& /*time_range*/, const RenderTask& task,
                                                     const Connector* connector) const {
  return told_as("Error executing get service task: ", [&] {
    auto processor = processor_for(connector);
    const std::string service = required(task.get_service().service_id().value(), "Service ID is required");
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Service -> {}", {"Render", service});
    return api_result("/services/" + segment_text(service), shaped(processor->get_service(service), "service"));
  });
}

TaskOutcome RenderSourceManager::execute_fetch_logs(const TimeRange& /*time_range*/, const RenderTask& task,
                                                    const Connector* connector) const {
  return told_as("Error executing fetch logs task: ", [&] {
    auto processor = processor_for(connector);
    const auto& logs = task.fetch_logs();
    const std::string service = required(logs.service_id().value(), "Service ID is required");
    RenderLogQuery query;
    // Blank times stay empty, which the processor reads as the last hour up to now.
    query.start_time = std::string(trim(logs.start_time().value()));
    query.end_time = std::string(trim(logs.end_time().value()));
    // A limit is carried only when the task sets one; the processor sends it only when it is above
    // zero.
    if (logs.has_limit()) query.limit = logs.limit().value();
    const std::pair<const char*, const google::protobuf::StringValue*> filters[] = {
        {"instance", &logs.instance()}, {"host", &logs.host()},         {"statusCode", &logs.status_code()},
        {"method", &logs.method()},     {"task", &logs.task()},         {"taskRun", &logs.task_run()},
        {"level", &logs.level()},       {"type", &logs.type()},         {"text", &logs.text()},
        {"path", &logs.path()}};
    // Each filter's comma list is split and trimmed, so " a, ,b " sends "a" and "b"; a filter with
    // no values left is not sent at all.
    for (const auto& [key, value] : filters) {
      auto values = render_filter_values(value->value());
      if (!values.empty()) query.filters[key] = std::move(values);
    }
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Service -> {}, Logs -> {}",
                           {"Render", service, "fetch"});
    AnswerItems page = processor->fetch_logs(service, query);
    // The page is written straight as the body's text, one entry at a time.
    JsonTextBytes body = api_body_text(page, ItemsShape{RenderAPIProcessor::kLogsShapePath});
    ApiResponseSpec response;
    response.request_method = "GET";
    response.request_url = "/services/" + segment_text(service) + "/logs";
    response.response_status = 200;
    PlaybookTaskResult result = api_response_result(kSource, response);
    // When entries were left unread, the result's metadata says how many were kept out of how many
    // were listed, so a short answer is not taken for the whole log.
    if (page.unread() > 0) set_metadata(result, {{"cut", items_cut_text(page.size(), page.listed(), "logs")}});
    return TaskOutcome::one(std::move(result), std::move(body));
  });
}

}  // namespace morvane::toolkit
