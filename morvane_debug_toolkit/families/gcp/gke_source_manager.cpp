/*
 * Registers the GKE family's single task, which runs a kubectl command on a named zone and
 * cluster, and the connector form that asks for a project id and a service-account key. Every call
 * builds a fresh GkeApiProcessor from the connector's stored keys through processor_for, so a
 * changed key takes effect on the next call. get_connector_processor returns either that processor
 * or, when the options ask for a native connection, the kubectl runner it builds for one cluster.
 * The kubectl task rethrows every failure from its body as a ToolkitError under one GKE prefix.
 */
#include "families/gcp/gke_source_manager.h"

#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kGkeSource = protos::GKE;

}  // namespace

GkeSourceManager::GkeSourceManager() {
  using protos::STRING;
  source = kGkeSource;
  task_proto = &GkeTask::default_instance();
  auto command = form_field("command", "Kubectl Command", STRING);
  command.set_form_field_type(protos::MULTILINE_FT);
  // The task is bound to execute_kubectl_command on this manager and applies to GKE_CLUSTER
  // models. Its result is shaped as bash command output, and its three form fields are zone,
  // cluster and the multiline command.
  task_type_callable_map[GkeTask::KUBECTL_COMMAND] = TaskTypeEntry{
      bind(this, &GkeSourceManager::execute_kubectl_command),
      {protos::GKE_CLUSTER},
      PlaybookTaskResultType::BASH_COMMAND_OUTPUT,
      "Execute Kubectl Command in GKE Cluster",
      "Actions",
      std::vector<protos::FormField>{form_field("zone", "Zone", STRING), form_field("cluster", "Cluster", STRING),
                                     command}};

  FormConfig config;
  config.name = "Google Kubernetes Engine (GKE) Authentication";
  config.description =
      "Connect to GKE using a Project ID and Service Account JSON. Ensure the Service Account has the "
      "'Kubernetes Engine Admin' or equivalent role for the specified project.";
  auto key = form_field("service_account_json", "Service Account JSON", STRING);
  key.set_form_field_type(protos::MULTILINE_FT);
  // The key names on the left are the credential entries the connector stores. The service-account
  // field is wrapped in sensitive().
  config.form_fields = {{"GKE_PROJECT_ID", form_field("project_id", "Project ID", STRING)},
                        {"GKE_SERVICE_ACCOUNT_JSON", sensitive(key)}};
  connector_form_configs = {config};
  connector_type_details = {"GKE KUBERNETES", std::string(KUBERNETES)};
}

std::unique_ptr<GkeApiProcessor> GkeSourceManager::processor_for(const Connector& connector) {
  // generate_credentials_dict turns the connector's type and stored keys into named arguments;
  // getting none means no processor can be built. A missing field becomes an empty string, which
  // is left for GkeApiProcessor to reject.
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the GKE connector");
  return std::make_unique<GkeApiProcessor>(arguments->value("project_id", ""),
                                           arguments->value("service_account_json", ""));
}

std::unique_ptr<Processor> GkeSourceManager::get_connector_processor(const Connector& connector,
                                                                     const Json& options) const {
  auto processor = processor_for(connector);
  // A non-object options value, such as null or an array, counts as no options, so the plain
  // processor comes back.
  const Json object = options.is_object() ? options : Json::object();
  if (!object.value("native_connection", false)) return processor;
  // A missing zone or cluster_name reaches kubectl_processor as an empty string.
  return std::make_unique<KubectlApiProcessor>(
      processor->kubectl_processor(object.value("zone", ""), object.value("cluster_name", "")));
}

TaskOutcome GkeSourceManager::execute_kubectl_command(const TimeRange& /*time_range*/, const GkeTask& gke_task,
                                                      const Connector* gke_connector) const {
  // This check sits outside the try, so a missing connector is reported without the kubectl-task
  // prefix.
  if (gke_connector == nullptr) throw ToolkitError(missing_connector_text("GKE"));
  const auto& task = gke_task.kubectl_command();
  try {
    auto kubectl = processor_for(*gke_connector)->kubectl_processor(task.zone().value(), task.cluster().value());
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Zone -> {}, Cluster -> {}, "
                           "Command -> {}",
                           {"GKE", account_text(*gke_connector), task.zone().value(), task.cluster().value(),
                            task.command().value()});
    // The whole command text goes to run_kubectl_lines on that cluster's runner, and the output is
    // shaped as GKE bash output.
    return TaskOutcome::one(bash_command_output_result(kGkeSource, run_kubectl_lines(kubectl, task.command().value())));
  } catch (const std::exception& error) {
    // A ToolkitError from processor_for and any other standard exception both get this prefix, so
    // the caller sees one wording.
    throw ToolkitError(std::string("Error while executing GKE kubectl task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
