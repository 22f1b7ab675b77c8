/*
 * Defines the EKS source manager. Its constructor registers one task type, which runs kubectl
 * commands against an EKS cluster, along with the task's form and the two ways a connector can
 * authenticate. processor_for turns a connector's credentials and a region into an EKSApiProcessor
 * that carries the manager's options. Both get_connector_processor and execute_kubectl_command go
 * through it, so credentials are handled in one place. A kubectl task builds a fresh processor,
 * fetches the cluster's API instance, logs the request and wraps the command's output as a
 * bash-command result.
 */
#include "families/aws/eks_source_manager.h"

#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

// The source tag set on the manager and on every result it builds.
constexpr Source kEksSource = protos::EKS;

}  // namespace

EksSourceManager::EksSourceManager(EKSApiProcessor::Options options) : options_(std::move(options)) {
  using protos::STRING;
  source = kEksSource;
  task_proto = &EksTask::default_instance();
  // The command field is built first so it can be switched to a multiline input before it is
  // copied into the task's field list.
  auto command = form_field("command", "Kubectl Command", STRING);
  command.set_form_field_type(protos::MULTILINE_FT);
  // Routes KUBECTL_COMMAND tasks to execute_kubectl_command. The form fields are region, cluster
  // and command, in that order.
  task_type_callable_map[EksTask::KUBECTL_COMMAND] = TaskTypeEntry{
      bind(this, &EksSourceManager::execute_kubectl_command),
      {protos::EKS_CLUSTER},
      PlaybookTaskResultType::BASH_COMMAND_OUTPUT,
      "Execute Kubectl Command in EKS Cluster",
      "Actions",
      std::vector<protos::FormField>{form_field("region", "Region", STRING), form_field("cluster", "Cluster", STRING),
                                     command}};

  FormConfig keys;
  keys.name = "AWS Access/Secret Key Authentication";
  keys.description = "Connect to EKS using your AWS Access Key ID and Secret Access Key.";
  // The field names here (aws_access_key, aws_secret_key, region, k8_role_arn) are the same keys
  // processor_for reads back from the credentials dictionary.
  keys.form_fields = {{"AWS_ACCESS_KEY", form_field("aws_access_key", "AWS Access Key ID", STRING)},
                      {"AWS_SECRET_KEY", sensitive(form_field("aws_secret_key", "AWS Secret Access Key", STRING))},
                      {"AWS_REGION", form_field("region", "AWS Region", STRING)},
                      {"EKS_ROLE_ARN", form_field("k8_role_arn", "EKS Role ARN", STRING, true)}};
  FormConfig role;
  role.name = "AWS Assumed Role ARN Authentication";
  role.description = "Connect to EKS by assuming an IAM Role.";
  // This form asks for no key pair; any credential key absent from the dictionary reaches the
  // processor as an empty string.
  role.form_fields = {{"AWS_ASSUMED_ROLE_ARN", form_field("aws_assumed_role_arn", "AWS Assumed Role ARN", STRING)},
                      {"AWS_REGION", form_field("region", "AWS Region", STRING)}};
  connector_form_configs = {keys, role};
  connector_type_details = {"EKS KUBERNETES", std::string(KUBERNETES)};
}

std::unique_ptr<EKSApiProcessor> EksSourceManager::processor_for(const Connector& connector,
                                                                const std::string& region) const {
  // If the connector's type and keys give no credentials dictionary, this throws instead of
  // building an empty processor.
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the EKS connector");
  // A non-empty region argument wins over the connector's own. For example, region "" with a
  // credentials region of eu-west-1 gives eu-west-1.
  return std::make_unique<EKSApiProcessor>(region.empty() ? arguments->value("region", "") : region,
                                           arguments->value("k8_role_arn", ""), arguments->value("aws_access_key", ""),
                                           arguments->value("aws_secret_key", ""),
                                           arguments->value("aws_assumed_role_arn", ""), options_);
}

std::unique_ptr<Processor> EksSourceManager::get_connector_processor(const Connector& connector,
                                                                     const Json& options) const {
  // Options that are not a JSON object, such as null or a list, count as no options, so the region
  // falls back to the connector's.
  const Json object = options.is_object() ? options : Json::object();
  return processor_for(connector, object.value("region", ""));
}

TaskOutcome EksSourceManager::execute_kubectl_command(const TimeRange& /*time_range*/, const EksTask& eks_task,
                                                      const Connector* eks_connector) const {
  // This check sits before the try block, so its message is thrown as is, without the kubectl
  // error prefix.
  if (eks_connector == nullptr) throw ToolkitError(missing_connector_text("EKS"));
  const auto& task = eks_task.kubectl_command();
  try {
    // A task region left empty falls back to the connector's region inside processor_for.
    auto processor = processor_for(*eks_connector, task.region().value());
    auto kubectl = processor->eks_get_api_instance(task.cluster().value());
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Cluster -> {}, Command -> {}",
                           {"EKS", account_text(*eks_connector), task.cluster().value(),
                            task.command().value()});
    // The outcome always holds exactly one result, built from the lines run_kubectl_lines gives
    // back.
    return TaskOutcome::one(bash_command_output_result(kEksSource, run_kubectl_lines(kubectl, task.command().value())));
  } catch (const std::exception& error) {
    // Every std::exception from building the processor, reaching the cluster or running the
    // command is rethrown as ToolkitError with this prefix and the original text. This includes a
    // ToolkitError from processor_for.
    throw ToolkitError(std::string("Error while executing EKS kubectl task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
