/*
 * Describes the Bash family to the framework and runs its one task. The constructor registers the
 * COMMAND task with its remote-server and command fields. It then adds one connector form for each
 * entry of kSshForms, and a Local Execution form last. connection_of turns a connector's stored
 * keys into a BashProcessor::Connection. get_connector_processor uses it and may put a chosen
 * server in place of the host. execute_command also uses it, after checking the task and before
 * logging the request; it returns the processor's output as one command/output pair.
 */
#include "families/bash/bash_source_manager.h"

#include <array>

#include "common/text.h"
#include "families/bash/bash_processor.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::BASH;

// One connector key: the letter that picks it in kSshForms, its key type, the credential name
// connection_of reads it back by, its label, the word used for it in a form's description, and
// whether its field is marked sensitive.
struct FormKey {
  char letter;
  const char* key_type;
  const char* key_name;
  const char* display_name;
  const char* described_as;
  bool sensitive;
};

// In the order of the forms' letters.
constexpr std::array<FormKey, 5> kFormKeys = {{
    {'U', "REMOTE_SERVER_USER", "remote_user", "Remote Server User", "user", false},
    {'H', "REMOTE_SERVER_HOST", "remote_host", "Remote Server Host", "host", false},
    {'K', "REMOTE_SERVER_PEM", "remote_pem", "Remote Server PEM", "PEM key", true},
    {'W', "REMOTE_SERVER_PASSWORD", "remote_password", "Remote Server Password", "password", true},
    {'T', "REMOTE_SERVER_PORT", "port", "Remote Server Port", "port", false},
}};

// Each string picks the keys whose letters it holds. Fields always follow kFormKeys' order, so the
// order of letters inside a string does not change a form.
constexpr const char* kSshForms[] = {"UHKWT", "HKWT", "UHKW", "HKW", "UHKT", "HKT", "UHK", "HK", "UHWT",
                                     "HWT",   "UHW",  "HW",   "UHT", "HT",   "UH",  "H",  "T"};

protos::FormField key_field(const FormKey& key) {
  auto field = form_field(key.key_name, key.display_name, protos::STRING);
  if (key.letter == 'H') {
    field.mutable_description()->set_value("Hostname or IP address of the server, optionally as user@host.");
  }
  if (key.letter == 'K') field.set_form_field_type(protos::MULTILINE_FT);
  if (key.letter == 'T') field = with_default(field, "22");
  return key.sensitive ? sensitive(field) : field;
}

// The form is named after its letters, and its description joins the chosen keys' words with
// commas and an " and " before the last. "UHKT" gives "SSH Connection (UHKT)" with "...using SSH
// with user, host, PEM key and port.", and "H" gives "...with host.".
FormConfig ssh_form(std::string_view letters) {
  FormConfig config;
  config.name = "SSH Connection (" + std::string(letters) + ")";
  std::vector<std::string> described;
  for (const auto& key : kFormKeys) {
    if (letters.find(key.letter) == std::string_view::npos) continue;
    config.form_fields.emplace_back(key.key_type, key_field(key));
    described.emplace_back(key.described_as);
  }
  std::string fields;
  for (size_t i = 0; i < described.size(); ++i) {
    if (i > 0) fields += i + 1 == described.size() ? " and " : ", ";
    fields += described[i];
  }
  config.description = "Connect to a remote server using SSH with " + fields + ".";
  return config;
}

// Each key the credentials lack becomes an empty string; only a connector whose credentials cannot
// be built at all throws.
BashProcessor::Connection connection_of(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Bash connector");
  return {arguments->value("remote_host", ""), arguments->value("remote_user", ""),
          arguments->value("remote_password", ""), arguments->value("remote_pem", ""), arguments->value("port", "")};
}

}  // namespace

BashSourceManager::BashSourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &BashTask::default_instance();
  auto remote_server = form_field("remote_server", "Remote Server", STRING, true,
                                  "Select Remote Server. If not selected, command will be executed on local machine.");
  auto command = form_field("command", "Command", STRING);
  command.set_form_field_type(protos::MULTILINE_FT);
  task_type_callable_map[BashTask::COMMAND] =
      TaskTypeEntry{bind(this, &BashSourceManager::execute_command),
                    {protos::SSH_SERVER},
                    PlaybookTaskResultType::BASH_COMMAND_OUTPUT,
                    "Execute a BASH Command",
                    "Actions",
                    std::vector<protos::FormField>{remote_server, command}};

  // The 17 SSH forms come first, in kSshForms' order, and Local Execution is always the last
  // connector form.
  for (const char* letters : kSshForms) connector_form_configs.push_back(ssh_form(letters));
  FormConfig local;
  local.name = "Local Execution";
  local.description = "Execute BASH command on the local machine where the agent is running.";
  connector_form_configs.push_back(std::move(local));
  connector_type_details = {"BASH", std::string(CUSTOM)};
}

std::unique_ptr<Processor> BashSourceManager::get_connector_processor(const Connector& connector,
                                                                      const Json& options) const {
  auto connection = connection_of(connector);
  const auto server = options.is_object() ? options.value("remote_server", "") : std::string();
  if (!is_blank(server)) {
    // rfind takes everything up to the connector host's last '@' as its user part. A connector
    // host "deploy@bastion" with server text " web1 " gives "deploy@web1", while server text
    // "root@web1" is kept as written.
    const auto at = connection.remote_host.rfind('@');
    const bool connector_has_user = at != std::string::npos;
    std::string host(trim(server));
    if (connector_has_user && host.find('@') == std::string::npos) {
      host = connection.remote_host.substr(0, at + 1) + host;
    }
    connection.remote_host = std::move(host);
  }
  return std::make_unique<BashProcessor>(std::move(connection));
}

TaskOutcome BashSourceManager::execute_command(const TimeRange& /*time_range*/, const BashTask& bash_task,
                                               const Connector* bash_connector) const {
  try {
    const auto& task = bash_task.command();
    // The Part's SSH servers come from a store of connector assets that this
    // application does not keep.
    if (!is_blank(task.remote_server().value())) throw ToolkitError("No remote servers assets found");
    if (bash_connector == nullptr) throw ToolkitError(missing_connector_text("Bash"));
    const std::string command = task.command().value();
    if (is_blank(command)) throw ToolkitError("Task execution Failed:: No command provided");
    // A fresh processor for each task, built from the connector's keys alone; unlike
    // get_connector_processor, no chosen server replaces the host here.
    BashProcessor processor(connection_of(*bash_connector));
    // The logged host is the processor's own, or "local" when the connector sets no server, user,
    // key or password.
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Host -> {}, Command -> {}",
                           {"Bash", account_text(*bash_connector),
                            processor.is_remote() ? processor.host() : std::string("local"), command});
    std::string output = processor.execute_command(command);
    return TaskOutcome::one(bash_command_output_result(kSource, {{command, std::move(output)}}));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Bash task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
