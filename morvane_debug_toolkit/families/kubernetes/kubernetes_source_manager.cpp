/*
 * Registers two playbook task types for Kubernetes, a kubectl command and a kubectl write command,
 * each with one multiline command field. It also describes two connector forms: an API server with
 * a bearer token, or the local kubeconfig. Both executors only pick their task's command text and
 * pass it to run_lines. run_lines checks the connector and the text, builds a processor through
 * processor_for and runs the lines through run_kubectl_lines. processor_for builds the processor
 * either in native API mode or from the connector's credentials.
 */
#include "families/kubernetes/kubernetes_source_manager.h"

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/settings.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::KUBERNETES;

//! The task's text on one log line, each line break shown as " \n ".
std::string one_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      line += " \\n ";
    } else if (c != '\r') {
      line += c;
    }
  }
  return line;
}

}  // namespace

KubernetesSourceManager::KubernetesSourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &KubectlTask::default_instance();

  // Both task types share one registration loop and differ only in these fields; executor is a
  // member-function pointer that bind ties to this manager.
  struct CommandTask {
    KubectlTask::TaskType type;
    TaskOutcome (KubernetesSourceManager::*executor)(const TimeRange&, const KubectlTask&, const Connector*) const;
    const char* display_name;
    const char* field_name;
    const char* field_description;
  };
  const CommandTask tasks[] = {
      {KubectlTask::COMMAND, &KubernetesSourceManager::execute_command, "Execute a Kubectl Command",
       "Kubectl Command", "One kubectl command per line"},
      {KubectlTask::K8S_WRITE_COMMAND, &KubernetesSourceManager::execute_write_command,
       "Execute a Kubectl Write Command", "Kubectl Write Command",
       "For example: kubectl apply -f deployment.yaml, kubectl scale deployment nginx --replicas=3, "
       "kubectl delete pod my-pod -n default"},
  };
  for (const auto& task : tasks) {
    auto command = form_field("command", task.field_name, STRING, false, task.field_description);
    command.set_form_field_type(protos::MULTILINE_FT);
    // Entries are keyed by task type, so a repeated type in the table would replace the earlier
    // entry.
    task_type_callable_map[task.type] = TaskTypeEntry{bind(this, task.executor),
                                                      {},
                                                      PlaybookTaskResultType::BASH_COMMAND_OUTPUT,
                                                      task.display_name,
                                                      "Actions",
                                                      std::vector<protos::FormField>{command}};
  }

  FormConfig cluster;
  cluster.name = "Kubernetes API Server and Token";
  cluster.description = "Connect to a cluster's API server with a bearer token; without a CA the system's "
                        "trusted certificates verify the server.";
  cluster.form_fields = {
      {"KUBERNETES_CLUSTER_NAME", form_field("cluster_name", "Cluster Name", STRING)},
      {"KUBERNETES_CLUSTER_API_SERVER", form_field("api_server", "API Server", STRING)},
      {"KUBERNETES_CLUSTER_TOKEN", sensitive(form_field("token", "Token", STRING))},
      {"KUBERNETES_CLUSTER_CERTIFICATE_AUTHORITY_DATA",
       form_field("ssl_ca_cert", "Certificate Authority Data", STRING, true, "The CA certificate in base64")},
      {"KUBERNETES_CLUSTER_CERTIFICATE_AUTHORITY_PATH",
       form_field("ssl_ca_cert_path", "Certificate Authority Path", STRING, true)},
  };
  FormConfig local;
  local.name = "Local kubeconfig";
  // The local form declares no fields.
  local.description = "Run kubectl with the current context of your kubeconfig.";
  connector_form_configs = {cluster, local};
  connector_type_details = {"KUBERNETES", std::string(KUBERNETES)};
}

std::unique_ptr<KubectlApiProcessor> KubernetesSourceManager::processor_for(const Connector& connector) const {
  // In native API mode the connector's keys are ignored entirely: the processor gets an empty
  // Connection and the flag true.
  if (toolkit_settings().native_kubernetes_api_mode) {
    return std::make_unique<KubectlApiProcessor>(KubectlApiProcessor::Connection{}, true);
  }
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  // An absent credentials dictionary is an error; single fields missing from a present dictionary
  // become empty strings below.
  if (!arguments) throw ToolkitError("No processor arguments for the Kubernetes connector");
  return std::make_unique<KubectlApiProcessor>(
      KubectlApiProcessor::Connection{arguments->value("api_server", ""), arguments->value("token", ""),
                                      arguments->value("ssl_ca_cert", ""), arguments->value("ssl_ca_cert_path", "")},
      false);
}

std::unique_ptr<Processor> KubernetesSourceManager::get_connector_processor(const Connector& connector,
                                                                            const Json& /*options*/) const {
  // The options are ignored; every connector gets the same kind of processor.
  return processor_for(connector);
}

TaskOutcome KubernetesSourceManager::run_lines(const std::string& text, const Connector* kubernetes_connector) const {
  // These two checks sit outside the try block, so their messages reach the caller without the
  // "Error while executing Kubernetes task: " prefix. Text of only whitespace counts as no
  // command.
  if (kubernetes_connector == nullptr) throw ToolkitError(missing_connector_text("Kubernetes"));
  if (trim(text).empty()) throw ToolkitError("Task execution Failed:: No command found");
  try {
    // processor_for runs inside the try block, so its "No processor arguments" error is prefixed
    // like a kubectl failure.
    auto processor = processor_for(*kubernetes_connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Command -> {}",
                           {"Kubernetes", account_text(*kubernetes_connector), one_line(text)});
    // The whole multiline text goes to run_kubectl_lines at once and yields a single
    // bash-command-output result.
    return TaskOutcome::one(bash_command_output_result(kSource, run_kubectl_lines(*processor, text)));
  } catch (const std::exception& error) {
    // Any std::exception is rethrown as a ToolkitError that keeps the original message after the
    // prefix.
    throw ToolkitError(std::string("Error while executing Kubernetes task: ") + error.what());
  }
}

TaskOutcome KubernetesSourceManager::execute_command(const TimeRange& /*time_range*/,
                                                     const KubectlTask& kubectl_task,
                                                     const Connector* kubernetes_connector) const {
  return run_lines(kubectl_task.command().command().value(), kubernetes_connector);
}

TaskOutcome KubernetesSourceManager::execute_write_command(const TimeRange& /*time_range*/,
                                                           const KubectlTask& kubectl_task,
                                                           const Connector* kubernetes_connector) const {
  // The only difference from execute_command is that the text is read from the task's
  // k8s_write_command field instead of its command field.
  return run_lines(kubectl_task.k8s_write_command().command().value(), kubernetes_connector);
}

}  // namespace morvane::toolkit
