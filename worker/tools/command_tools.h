// The local command tools: a shell command, and the command-line programs of
// AWS, Azure, Google Cloud and Kubernetes.
//
// Each takes the model's arguments as a JSON object (further members are
// ignored; `timeout` in seconds is accepted though not offered to the model)
// and answers a tool result; none throws. A command that ran answers
//   {"success": exit code == 0, "exit_code", "stdout", "stderr", "command"}
// with each output shortened to kMaxOutputChars characters; a refused,
// timed-out or failed one answers {"success": false, "error", "command"}.
//
// Only an approved bash.execute_command goes through a command shell
// (/bin/sh -c); one that runs unasked starts the gate's argv walled. The other four split the command into an argv (command_line.h)
// and may pipe it into a few text filters.
//
// Thread: each call blocks its thread until the command ends; calls may run
// at once from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/command/command_line.h"
#include "common/result.h"
#include "worker/json_encoding.h"

namespace morvane::worker::tools {

//! "Command matches blocked pattern: <pattern>" for the first destructive
//! pattern found in the lower-cased, trimmed command; none when none is.
std::optional<std::string> blocked_pattern_reason(std::string_view command);

enum class CloudCli { aws, azure, gcloud };

//! Whether a command for a cloud program is a write: one of the words that
//! name its operation (aws: SERVICE OPERATION; az and gcloud: the command
//! path before the first option, for gcloud up to its first read word such
//! as list or describe) equals a write word of that program, or has a
//! hyphen-separated part that does (`terminate-instances`). Resource names
//! and option values are not looked at.
bool is_cloud_write_command(CloudCli cli, std::string_view command);

//! The command of a cloud tool split as the tool runs it: trimmed, the
//! program's name put in front unless it is there (any case), split with the
//! pipe-filter rule (split_filtered_pipeline), the first word made the
//! program's own name. The failure is the refusal the tool answers.
Result<std::vector<command::Argv>> split_cloud_command(CloudCli cli, std::string_view command);

//! Whether the cloud tool refuses `command` before running anything: a
//! blocked pattern, a write word, or a text split_cloud_command refuses.
bool is_refused_cloud_command(CloudCli cli, std::string_view command);

struct ToolCall;

//! bash.execute_command: `command`, `working_directory`, `remote_server`
//! (logged; the command runs locally), `timeout`. A command with a line
//! break or a blocked pattern is refused. An approved call
//! (ToolCall::approved) runs as its text through the shell; any other runs
//! only as the argv the gate judged (ToolCall::judged_argv, else judged
//! here), inside the sandbox (shell_sandbox.h); a command the gate would ask
//! about is refused.
OrderedJson execute_bash_call(const ToolCall& call);
//! execute_bash_call of a call nobody approved.
OrderedJson execute_bash_command(const OrderedJson& args);
//! aws_cli.execute_script, azure_cli.execute_script, gcloud_cli.execute_script:
//! `command` (the program name may be left out), `timeout`.
OrderedJson execute_aws_cli_script(const OrderedJson& args);
OrderedJson execute_azure_cli_script(const OrderedJson& args);
OrderedJson execute_gcloud_cli_script(const OrderedJson& args);
//! kubectl.execute_local: `command` (with or without "kubectl"), `namespace`
//! (a Kubernetes namespace name), `context` (a kubeconfig context name),
//! `timeout`. Whether the call needed approval is settled before it.
OrderedJson execute_kubectl_local(const OrderedJson& args);

}  // namespace morvane::worker::tools
