/*
 * Registers the Jenkins family: its two task types and their form fields, the two connector forms
 * (with and without a crumb), and the conversion of a connector's credentials into a
 * JenkinsAPIProcessor. Both tasks pass through prepared, which checks the connector and the job
 * name, builds the processor and gives all of its requests one shared task deadline. Each task
 * renders its result as a single table, and any exception it raises is thrown again as a
 * ToolkitError prefixed with kFailure.
 */
#include "families/jenkins/jenkins_source_manager.h"

#include "core/framework/http_calls.h"

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/jenkins/jenkins_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::JENKINS;
constexpr std::string_view kFailure = "Error while executing Jenkins task: ";

// For the raw query text, "team/app" becomes "```team/app```".
std::string fenced(const std::string& job) { return "```" + job + "```"; }

// Null gives an empty cell and a string is kept without quotes; anything else becomes JSON text,
// so 42 gives "42" and {"X":"1"} gives {"X":"1"} with its quotes.
std::string cell(const OrderedJson& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

//! The connector's processor and its job path, after the checks every task
//! makes.
std::pair<std::unique_ptr<JenkinsAPIProcessor>, std::string> prepared(const Connector* connector,
                                                                      const std::string& job_name) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Jenkins"));
  // The trimmed name is the one returned and used, so " team/app " runs as "team/app".
  const std::string job(trim(job_name));
  // A path of slashes alone names no job.
  if (JenkinsAPIProcessor::job_path(job).empty()) throw ToolkitError("Task execution Failed:: Job Name is required");
  auto arguments = generate_credentials_dict(connector->type(), connector->keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Jenkins connector");
  auto processor = jenkins_processor_from(*arguments);
  // The job's information, its build and its console share the task's time.
  processor->share_deadline(CallDeadline(kTaskDeadline));
  return {std::move(processor), job};
}

}  // namespace

std::unique_ptr<JenkinsAPIProcessor> jenkins_processor_from(const Json& arguments) {
  // A missing or non-string value gives an empty string, and the processor's constructor then
  // decides: it throws when there is neither a token nor a crumb.
  const auto text = [&](const char* name) {
    const auto found = arguments.find(name);
    return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  bool crumb = false;
  if (const auto found = arguments.find("crumb"); found != arguments.end()) {
    // The value is accepted either as a JSON boolean or as the text "true" in any case, so "TRUE"
    // enables the crumb, while "yes" or 1 leaves it off.
    crumb = found->is_boolean() ? found->get<bool>() : (found->is_string() && ascii_lower(found->get<std::string>()) == "true");
  }
  return std::make_unique<JenkinsAPIProcessor>(text("url"), text("username"), text("api_token"), crumb);
}

JenkinsSourceManager::JenkinsSourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &JenkinsTask::default_instance();
  // The lambda builds a fresh job field for each task entry, so the two entries do not share a
  // single field object.
  const auto job_field = [] {
    return form_field("job_name", "Job Path", STRING, false, "Enter job path (e.g., folder/job or nested/folder/job)");
  };
  auto parameters = form_field("parameters", "Parameters", STRING, true,
                               "Enter parameters as JSON if required (e.g., {\"USER_INPUT\": \"abcxyz\"}), or leave "
                               "empty for jobs without parameters");
  parameters.set_form_field_type(protos::MULTILINE_FT);
  // Each entry holds the handler, the model types it reads, the result type, its label, its
  // category and its form fields.
  task_type_callable_map[JenkinsTask::FETCH_LAST_BUILD_DETAILS] =
      TaskTypeEntry{bind(this, &JenkinsSourceManager::execute_fetch_last_build_details),
                    {protos::JENKINS_JOBS},
                    PlaybookTaskResultType::TABLE,
                    "Fetch last build details",
                    "CI/CD",
                    std::vector<protos::FormField>{job_field()}};
  task_type_callable_map[JenkinsTask::RUN_JOB] = TaskTypeEntry{bind(this, &JenkinsSourceManager::execute_run_job),
                                                               {protos::JENKINS_JOBS},
                                                               PlaybookTaskResultType::TABLE,
                                                               "Run Jenkins Job",
                                                               "CI/CD",
                                                               std::vector<protos::FormField>{job_field(), parameters}};

  auto url = form_field("url", "Jenkins URL", STRING, false,
                        "Enter the base URL of your Jenkins instance, e.g. https://jenkins.example.com");
  auto username = form_field("username", "Jenkins Username", STRING, false, "Enter your Jenkins username.");
  auto token = sensitive(form_field("api_token", "Jenkins API Token", STRING, false, "Enter your Jenkins API token."));
  auto crumb = form_field("crumb", "Enable Crumb (CSRF Protection)", protos::BOOLEAN, false,
                          "Check if your Jenkins instance has CSRF protection enabled and requires a crumb.");
  crumb.set_form_field_type(protos::CHECKBOX_FT);
  crumb.mutable_default_value()->set_type(protos::BOOLEAN);
  crumb.mutable_default_value()->mutable_boolean()->set_value(false);
  // Both forms reuse the same url, username and token fields; only this one adds the crumb
  // checkbox, which defaults to false.
  FormConfig with_crumb;
  with_crumb.name = "Jenkins Authentication with Crumb";
  with_crumb.description =
      "Connect to Jenkins using URL, Username, API Token, and enable Crumb if CSRF protection is enabled.";
  with_crumb.form_fields = {
      {"JENKINS_URL", url}, {"JENKINS_USERNAME", username}, {"JENKINS_API_TOKEN", token}, {"JENKINS_CRUMB", crumb}};
  FormConfig without_crumb;
  without_crumb.name = "Jenkins Authentication without Crumb";
  without_crumb.description =
      "Connect to Jenkins using URL, Username, and API Token. Use this if CSRF protection (crumb) is disabled.";
  without_crumb.form_fields = {{"JENKINS_URL", url}, {"JENKINS_USERNAME", username}, {"JENKINS_API_TOKEN", token}};
  connector_form_configs = {with_crumb, without_crumb};
  connector_type_details = {"JENKINS", std::string(CI_CD)};
}

// Unlike prepared, no deadline is shared here and the options are ignored; the same argument
// conversion is used.
std::unique_ptr<Processor> JenkinsSourceManager::get_connector_processor(const Connector& connector,
                                                                         const Json& /*options*/) const {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Jenkins connector");
  return jenkins_processor_from(*arguments);
}

TaskOutcome JenkinsSourceManager::execute_fetch_last_build_details(const TimeRange& /*time_range*/,
                                                                   const JenkinsTask& task,
                                                                   const Connector* connector) const {
  try {
    auto [processor, job] = prepared(connector, task.fetch_last_build_details().job_name().value());
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Job -> {}",
                           {"Jenkins", account_text(*connector), job});
    // No branch is passed, so according to the processor a multibranch job throws here and ends up
    // as a task error.
    const OrderedJson builds = processor->get_last_build(job);
    TableSpec table;
    for (const auto& build : builds) {
      Row row;
      // Each key of the build row becomes a column, in the OrderedJson's key order.
      for (auto column = build.begin(); column != build.end(); ++column) {
        row.push_back({column.key(), cell(*column), std::nullopt});
      }
      table.rows.push_back(std::move(row));
    }
    table.raw_query = "Last Build details for " + fenced(job);
    table.total_count = table.rows.size();
    return TaskOutcome::one(table_result(kSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string(kFailure) + error.what());
  }
}

TaskOutcome JenkinsSourceManager::execute_run_job(const TimeRange& /*time_range*/, const JenkinsTask& task,
                                                  const Connector* connector) const {
  try {
    auto [processor, job] = prepared(connector, task.run_job().job_name().value());
    // The text is trimmed, so blank input leaves `parameters` as an empty object and the job is
    // triggered through the plain build endpoint.
    const std::string text(trim(task.run_job().parameters().value()));
    OrderedJson parameters = OrderedJson::object();
    if (!text.empty()) {
      // The text is checked first with parse_json, so that bad or non-object input is only logged
      // and the job runs without parameters instead of failing.
      auto parsed = http::parse_json(text);
      if (!parsed) {
        log_warning("Received Invalid JSON in parameters: " + cut_for_log(text, 2000) + ", error: " + parsed.error());
      } else if (!parsed->is_object()) {
        log_warning("Received Invalid JSON in parameters: " + cut_for_log(text, 2000) +
                    ", error: the parameters are not a JSON object");
      } else {
        // The text is parsed again as OrderedJson so that the keys keep their entered order in the
        // result table.
        parameters = OrderedJson::parse(text);
      }
    }
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Job -> {}",
                           {"Jenkins", account_text(*connector), job});
    // run_job throws unless the server answers 201, and the catch below then reports that as the
    // task's failure.
    processor->run_job(job, Json(parameters));
    TableSpec table;
    table.rows.push_back({{"Status", "Job triggered successfully", std::nullopt},
                          {"Job Name", job, std::nullopt},
                          {"Parameters", parameters.empty() ? std::string("No parameters") : parameters.dump(2),
                           std::nullopt},
                          {"Next Steps", "Use FETCH_LAST_BUILD_DETAILS task to get latest build information",
                           std::nullopt}});
    table.raw_query = "Job trigger result for " + fenced(job);
    return TaskOutcome::one(table_result(kSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string(kFailure) + error.what());
  }
}

}  // namespace morvane::toolkit
