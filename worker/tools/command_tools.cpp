/*
 * Checks and runs the command tools for bash, the three cloud CLIs and local kubectl. Each answers
 * with an ordered JSON object holding success, output and the command. Every entry point reads its
 * arguments through helpers that throw ArgError, and turns that error into a failure carrying the
 * command as received. Cloud commands pass the blocked-pattern regexes, then a write-word test on
 * their operation words, and are then split into argv and run without a shell. Bash goes through
 * /bin/sh only when approved, otherwise a judged argv runs in the sandbox; kubectl gets its
 * context, namespace and a request-trace flag, and probes the cluster before it runs.
 */
#include "worker/tools/command_tools.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "worker/logging.h"
#include "common/command/command_line.h"
#include "common/command/kubectl_trace.h"
#include "core/framework/kubernetes/cluster_probe.h"
#include "common/command/process_runner.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/shell_sandbox.h"
#include "worker/tools/tool_call.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;

namespace {

// Destructive command patterns, searched in the lower-cased command.
constexpr std::array<std::string_view, 14> kBlockedPatterns = {
    R"(rm\s+-rf\s+/)",
    R"(rm\s+-rf\s+~)",
    R"(rm\s+-rf\s+/\*)",
    R"(rm\s+-rf\s+\*)",
    R"(sudo\s+rm\s+-rf)",
    R"(mkfs\.)",
    R"(dd\s+if=/dev/)",
    R"(:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;)",
    R"(\|\s*sh\s*$)",
    R"(\|\s*bash\s*$)",
    R"(>\s*/dev/sd)",
    R"(>\s*/dev/nvme)",
    R"(chmod\s+-R\s+777\s+/)",
    R"(chown\s+-R\s+.*\s+/)",
};

// Words that mark an AWS command as a write when they appear among its operation words, either
// whole or as a hyphen-separated part; has_write_word does the matching.
constexpr std::array<std::string_view, 30> kAwsWriteWords = {
    "create", "delete",     "put",      "update",     "modify", "terminate", "start",  "stop",
    "reboot", "run",        "launch",   "attach",     "detach", "associate", "disassociate", "enable",
    "disable", "register",  "deregister", "add",      "remove", "set",       "import", "export",
    "copy",   "move",       "sync",     "rm",         "mb",     "rb"};
constexpr std::array<std::string_view, 22> kAzureWriteWords = {
    "create", "delete", "update", "set",    "start",  "stop",   "restart", "deallocate", "redeploy", "attach", "detach",
    "add",    "remove", "import", "export", "enable", "disable", "register", "unregister", "move",    "restore", "backup"};
constexpr std::array<std::string_view, 22> kGcloudWriteWords = {
    "create", "delete", "update", "set",    "start",  "stop",   "reset", "attach", "detach", "add",     "remove",
    "import", "export", "enable", "disable", "deploy", "undeploy", "apply", "patch", "move",  "restore", "snapshot"};

// Substrings compared with the lower-cased kubectl command. They count only when the command also
// contains delete somewhere.
constexpr std::array<std::string_view, 3> kKubectlDangerousPatterns = {"delete namespace", "delete ns",
                                                                       "--all-namespaces -o wide | xargs"};

struct CliInfo {
  std::string_view program;
  std::string_view label;  // as the log names it
  std::string_view refusal;
};

// Gives each CLI its program name, log label and refusal text. The trailing empty return is
// reached only for a value outside the three enumerators.
CliInfo cli_info(CloudCli cli) {
  switch (cli) {
    case CloudCli::aws:
      return {"aws", "AWS", "Write commands are not allowed. Only read-only AWS CLI commands are permitted."};
    case CloudCli::azure:
      return {"az", "Azure", "Write commands are not allowed. Only read-only Azure CLI commands are permitted."};
    case CloudCli::gcloud:
      return {"gcloud", "gcloud", "Write commands are not allowed. Only read-only gcloud CLI commands are permitted."};
  }
  return {};
}

std::string trimmed_copy(std::string_view text) { return std::string(morvane::trim(text)); }

// Splits at any ASCII whitespace and ignores quotes, so `'a b'` gives two words with the quotes
// kept. It is used only for the write test, never for what runs.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t index = 0;
  while (index < text.size()) {
    const auto start = text.find_first_not_of(" \t\r\n\f\v", index);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\r\n\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    index = end;
  }
  return words;
}

// The first 100 characters of a command and "...", as the log shows it.
std::string preview(std::string_view command) {
  // Counts characters, not bytes. UTF-8 continuation bytes (10xxxxxx) are taken along with their
  // lead byte, so the cut never splits a character: "é" is two bytes but counts once.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < command.size() && chars < 100; ++chars) {
    ++end;
    while (end < command.size() && (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(command.substr(0, end)) + "...";
}

// Every failure has this shape: success false, the error text, and the command it concerns.
OrderedJson command_failure(const std::string& error, const std::string& command) {
  OrderedJson result;
  result["success"] = false;
  result["error"] = error;
  result["command"] = command;
  return result;
}

// A named argument: absent and null read as none; any other type is an error.
struct ArgError {
  std::string text;
};

// Reads only from an object. A present value that is not a string, such as a number, throws
// ArgError instead of being converted.
std::optional<std::string> named_text_arg(const OrderedJson& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(name);
  if (found == args.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw ArgError{std::string("Argument '") + name + "' must be text"};
  return found->get<std::string>();
}

// An absent or null timeout passes 0 to clamp_timeout. Any number, integer or fractional, is read
// as a double before it is clamped.
std::chrono::seconds timeout_arg(const OrderedJson& args) {
  if (!args.is_object()) return clamp_timeout(0);
  const auto found = args.find("timeout");
  if (found == args.end() || found->is_null()) return clamp_timeout(0);
  if (!found->is_number()) throw ArgError{"Argument 'timeout' must be a number of seconds"};
  return clamp_timeout(found->get<double>());
}

// Unlike the optional arguments, a missing or null command, or args that are not an object, is an
// error.
std::string command_arg(const OrderedJson& args) {
  if (!args.is_object()) throw ArgError{"Arguments must be a JSON object"};
  auto command = named_text_arg(args, "command");
  if (!command) throw ArgError{"Missing required argument 'command'"};
  return *command;
}

// The raw `command` member, for the result of a call that failed early.
std::string received_command(const OrderedJson& args) {
  // Never throws: a non-object args or a non-string command gives an empty string, so the failure
  // result can still be built.
  if (!args.is_object()) return "";
  const auto found = args.find("command");
  return found != args.end() && found->is_string() ? found->get<std::string>() : "";
}

//! What the run of `request` ended with. `kubectl_traced`: the first stage
//! is kubectl run with kKubectlRequestTrace; the trace leaves its standard
//! error, and a run kubectl was sent to another host in is a failure saying
//! where, its output withheld.
OrderedJson run_result(const RunRequest& request, const std::string& command, bool kubectl_traced = false) {
  // Checks in order: a failed start, then a time-out, then the memory limit. Each returns an error
  // with no output.
  auto outcome = run_command(request);
  if (!outcome) return command_failure(outcome.error(), command);
  if (outcome->timed_out) {
    return command_failure("Command timed out after " + std::to_string(request.timeout.count()) + " seconds", command);
  }
  if (outcome->memory_exceeded) return command_failure(outcome->memory_text, command);
  if (kubectl_traced) {
    auto trace = read_kubectl_trace(outcome->stderr_text);
    // The trace is judged together with the connections the runner refused. A redirect ends the
    // call without returning kubectl's output.
    if (const auto elsewhere = kubectl_sent_elsewhere(trace, outcome->refused_connections)) {
      worker_log().warning("kubectl was redirected to another host: " + *elsewhere);
      return command_failure(kubectl_sent_elsewhere_text(*elsewhere, !outcome->refused_connections.empty()), command);
    }
    // Only the trace's error lines are kept as stderr, so the trace lines themselves are not
    // returned.
    outcome->stderr_text = std::move(trace.errors);
  }
  OrderedJson result;
  // A command stopped at the output's limit answers what it wrote up to
  // there; its stdout ends saying so.
  result["success"] = outcome->exit_code == 0 || outcome->stdout_cut;
  result["exit_code"] = outcome->exit_code;
  result["stdout"] = std::move(outcome->stdout_text);
  result["stderr"] = std::move(outcome->stderr_text);
  result["command"] = command;
  return result;
}

bool is_namespace_name(std::string_view name) {
  // Follows the DNS label shape: kube-system passes, while -a, a- and any 64-character name fail.
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

// Kubeconfig context names are chosen by people and tools (cloud providers
// use ARNs and underscores), so they get a wider set than object names; none
// may start with '-' and be read as a flag.
bool is_context_name(std::string_view name) {
  // Example: arn:aws:eks:us-east-1:123:cluster/prod and user@cluster pass. A name containing a
  // blank, or starting with -, fails.
  if (name.empty() || name.size() > 253 || name.front() == '-') return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == ':' || c == '/' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

template <std::size_t N>
bool has_write_word(const std::array<std::string_view, N>& list, const std::vector<std::string>& words) {
  auto listed = [&](std::string_view word) {
    for (auto entry : list) {
      if (entry == word) return true;
    }
    return false;
  };
  for (const auto& word : words) {
    if (listed(word)) return true;
    // Operation names: `terminate-instances`, `delete-bucket`.
    if (word.empty() || word.front() == '-') continue;
    // Only words made of lower-case letters, digits and hyphens are split. Options and words
    // containing '=' or '.' are judged whole. Example: terminate-instances splits into terminate
    // and instances, and terminate is listed.
    bool operation_like = true;
    for (char c : word) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) operation_like = false;
    }
    if (!operation_like) continue;
    std::size_t start = 0;
    // The `<=` lets the last part be checked. Setting start = end + 1 ends the loop once start
    // passes the size.
    while (start <= word.size()) {
      auto end = word.find('-', start);
      if (end == std::string::npos) end = word.size();
      if (listed(std::string_view(word).substr(start, end - start))) return true;
      start = end + 1;
    }
  }
  return false;
}

// The words of a cloud command that name its operation, where write words
// are looked for: not resource names nor option values, so that
// `--log-group-name payment-export` is no export.
// - aws: SERVICE OPERATION after the global options; after a leading option
//   this code does not know (it cannot tell whether a value follows) every
//   word counts.
// - az: the command path, every word before the first option.
// - gcloud: the command path before the first option, up to and with the
//   first word that names a read (list, describe, get-..., ...): what
//   follows it are the command's positional operands.
std::vector<std::string> operation_words(CloudCli cli, const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 13> kAwsGlobalValueOptions = {
      "--region", "--output", "--query", "--profile", "--endpoint-url", "--color", "--ca-bundle",
      "--cli-read-timeout", "--cli-connect-timeout", "--cli-binary-format", "--page-size", "--max-items",
      "--starting-token"};
  static constexpr std::array<std::string_view, 7> kAwsGlobalFlags = {
      "--debug", "--no-verify-ssl", "--no-paginate", "--no-sign-request", "--no-cli-pager", "--no-cli-auto-prompt",
      "--cli-auto-prompt"};
  auto in = [](const auto& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  std::vector<std::string> operation;
  std::size_t index = 0;
  switch (cli) {
    case CloudCli::aws:
      // Global options before SERVICE are skipped. Flags and `--opt=value` take one word, `--opt
      // value` takes two. Example: `--region us-east-1 ec2 describe-instances` leaves ec2
      // describe-instances.
      while (index < words.size() && !words[index].empty() && words[index].front() == '-') {
        const std::string_view word = words[index];
        if (in(kAwsGlobalFlags, word) || (word.find('=') != std::string_view::npos &&
                                          in(kAwsGlobalValueOptions, word.substr(0, word.find('='))))) {
          ++index;
        } else if (in(kAwsGlobalValueOptions, word)) {
          index += 2;
        } else {
          // With an unknown leading option every word counts, so the test leans toward calling it
          // a write.
          return words;
        }
      }
      // Takes at most two words, SERVICE and OPERATION, and fewer if the command ends early.
      for (; index < words.size() && operation.size() < 2; ++index) operation.push_back(words[index]);
      return operation;
    case CloudCli::azure:
    case CloudCli::gcloud:
      for (const auto& word : words) {
        // For gcloud, `compute instances describe my-start-vm` stops at describe, so the start in
        // the name is not judged, while `compute instances stop vm1` keeps stop. Azure's path
        // simply runs to the first option.
        if (word.empty() || word.front() == '-') break;
        operation.push_back(word);
        if (cli == CloudCli::gcloud &&
            (in(std::array<std::string_view, 8>{"list", "describe", "read", "tail", "show", "get", "search", "lookup"},
                word) ||
             word.starts_with("get-") || word.starts_with("list-") || word.starts_with("describe-"))) {
          break;
        }
      }
      return operation;
  }
  return words;
}

// The command as the cloud tool runs it: trimmed, with the program's name in
// front unless it is there.
std::string full_cloud_command(CloudCli cli, std::string_view command) {
  std::string full = trimmed_copy(command);
  const std::string prefix = std::string(cli_info(cli).program) + " ";
  // The prefix test ignores case, so `AWS s3 ls` is not prefixed a second time.
  // split_cloud_command later fixes the case of the first word.
  if (ascii_lower(full).rfind(prefix, 0) != 0) full = prefix + full;
  return full;
}

OrderedJson execute_cloud_cli(CloudCli cli, const OrderedJson& args) {
  const CliInfo info = cli_info(cli);
  try {
    const std::string command = command_arg(args);
    const auto timeout = timeout_arg(args);
    // Both refusals are decided on the command as given, before splitting or logging, and report
    // the command as received.
    if (auto reason = blocked_pattern_reason(command)) {
      return command_failure("Command blocked for security: " + *reason, command);
    }
    if (is_cloud_write_command(cli, command)) return command_failure(std::string(info.refusal), command);

    const std::string full = full_cloud_command(cli, command);
    auto stages = split_cloud_command(cli, command);
    // A split failure reports the prefixed command instead.
    if (!stages) return command_failure(stages.error(), full);

    worker_log().info("Executing " + std::string(info.label) + " CLI command: " + preview(full));
    // The working directory is empty here, as for a bash call that names none.
    return run_result(RunRequest{std::move(*stages), timeout, {}}, full);
  } catch (const ArgError& error) {
    // ArgError means bad arguments. Any other exception is logged and also answered as a failure
    // rather than propagated.
    return command_failure(error.text, received_command(args));
  } catch (const std::exception& error) {
    worker_log().error("Error executing " + std::string(info.label) + " CLI command: " + error.what());
    return command_failure(error.what(), received_command(args));
  }
}

}  // namespace

std::optional<std::string> blocked_pattern_reason(std::string_view command) {
  // The command is trimmed and lower-cased, so `SUDO RM -RF x` matches sudo\s+rm\s+-rf.
  const std::string text = ascii_lower(trimmed_copy(command));
  // Byte patterns over the lower-cased command: `.` stops at \n and \r, `$`
  // is the end of the command.
  static const std::vector<Regex> compiled = [] {
    RegexOptions options;
    options.utf = false;
    options.crlf_lines = true;
    std::vector<Regex> list;
    for (auto source : kBlockedPatterns) list.push_back(Regex::compile(ascii_lower(source), options).value());
    return list;
  }();
  for (std::size_t index = 0; index < kBlockedPatterns.size(); ++index) {
    const Regex::Match match = compiled[index].search(text);
    if (match.outcome == Regex::Outcome::found) {
      return "Command matches blocked pattern: " + std::string(kBlockedPatterns[index]);
    }
    // A command that costs the check too much work is refused, not let through.
    if (match.outcome != Regex::Outcome::not_found) {
      return "Command could not be checked against blocked pattern: " + std::string(kBlockedPatterns[index]) + " (" +
             match.error + ")";
    }
  }
  return std::nullopt;
}

Result<std::vector<Argv>> split_cloud_command(CloudCli cli, std::string_view command) {
  // full_cloud_command ensures the program word and split_filtered_pipeline ensures a nonempty
  // first stage, so [0][0] exists. It is overwritten so that `AWS ...` runs the lower-case
  // program.
  auto stages = split_filtered_pipeline(full_cloud_command(cli, command));
  if (stages) (*stages)[0][0] = std::string(cli_info(cli).program);
  return stages;
}

bool is_refused_cloud_command(CloudCli cli, std::string_view command) {
  // Applies the same three checks as execute_cloud_cli, without running anything.
  return blocked_pattern_reason(command).has_value() || is_cloud_write_command(cli, command) ||
         !split_cloud_command(cli, command);
}

bool is_cloud_write_command(CloudCli cli, std::string_view command) {
  std::string text = ascii_lower(trimmed_copy(command));
  const std::string prefix = std::string(cli_info(cli).program) + " ";
  // The remainder is trimmed again so that operation_words sees SERVICE first. Example: `aws logs
  // filter-log-events --log-group-name payment-export` judges only logs and filter-log-events and
  // is a read, while `aws ec2 terminate-instances` is a write.
  if (text.rfind(prefix, 0) == 0) text = trimmed_copy(std::string_view(text).substr(prefix.size()));
  const auto words = operation_words(cli, split_blanks(text));
  switch (cli) {
    case CloudCli::aws: return has_write_word(kAwsWriteWords, words);
    case CloudCli::azure: return has_write_word(kAzureWriteWords, words);
    case CloudCli::gcloud: return has_write_word(kGcloudWriteWords, words);
  }
  // Reached only for an out-of-range enumerator, which counts as a write and is refused.
  return true;
}

OrderedJson execute_bash_call(const ToolCall& call) {
  // Absent arguments become an array, so command_arg fails with the object error.
  const OrderedJson& args = call.arguments ? *call.arguments : OrderedJson::array();
  try {
    const std::string command = command_arg(args);
    const auto timeout = timeout_arg(args);
    const auto working_directory = named_text_arg(args, "working_directory").value_or("");
    const auto remote_server = named_text_arg(args, "remote_server");
    if (auto reason = blocked_pattern_reason(command)) {
      return command_failure("Command blocked for security: " + *reason, command);
    }
    // Line breaks are refused after the blocked-pattern check, before anything is logged or run.
    if (command.find_first_of("\n\r") != std::string::npos) return command_failure(line_break_refusal(), command);
    worker_log().info("Executing bash command: " + preview(command));
    // remote_server is only logged; the command runs locally either way.
    if (remote_server && !remote_server->empty()) {
      worker_log().info("Note: remote_server '" + *remote_server +
                        "' specified but executing locally (Mac desktop app)");
    }
    if (!working_directory.empty()) {
      std::error_code ignored;
      // The error_code overload keeps a missing or unreadable path from throwing; either counts as
      // not a directory.
      if (!std::filesystem::is_directory(working_directory, ignored)) {
        return command_failure("Working directory not found: " + working_directory, command);
      }
    }
    // Approved: the text the user saw, through the shell.
    if (call.approved) {
      // Only on this path does a shell parse the text, with its operators and expansions intact.
      return run_result(RunRequest{{{"/bin/sh", "-c", command}}, timeout, working_directory}, command);
    }
    // Unasked: the words the gate judged, walled. A call that reached the
    // tool without the gate's verdict is judged here, once.
    std::vector<std::string> argv;
    // A verdict from the gate is used as is. Otherwise the same judgment runs here, and an ask
    // verdict becomes a failure because the user cannot be asked at this point.
    if (call.judged_argv) {
      argv = *call.judged_argv;
    } else {
      auto verdict = judge_shell_command(command, working_directory);
      if (verdict.kind == ShellVerdict::Kind::refuse) return command_failure(verdict.reason, command);
      if (verdict.kind == ShellVerdict::Kind::ask) {
        return command_failure("This command needs the user's approval before it runs.", command);
      }
      argv = std::move(verdict.argv);
    }
    if (argv.empty()) return command_failure("The command is empty.", command);
    // When the sandbox cannot start, the command is refused rather than run outside it.
    if (!sandbox_available()) {
      return command_failure("The sandbox for unasked commands cannot start on this machine, so this command was not run.",
                     command);
    }
    return run_walled(argv, timeout, working_directory, command);
  } catch (const ArgError& error) {
    return command_failure(error.text, received_command(args));
  } catch (const std::exception& error) {
    worker_log().error(std::string("Error executing bash command: ") + error.what());
    return command_failure(error.what(), received_command(args));
  }
}

OrderedJson execute_bash_command(const OrderedJson& args) {
  ToolCall call = ToolCall::named("bash.execute_command", args);
  // args fills in the arguments when the named call left them empty, so execute_bash_call always
  // receives them.
  if (!call.arguments) call.arguments = args;
  return execute_bash_call(call);
}

OrderedJson execute_aws_cli_script(const OrderedJson& args) { return execute_cloud_cli(CloudCli::aws, args); }
OrderedJson execute_azure_cli_script(const OrderedJson& args) { return execute_cloud_cli(CloudCli::azure, args); }
OrderedJson execute_gcloud_cli_script(const OrderedJson& args) { return execute_cloud_cli(CloudCli::gcloud, args); }

OrderedJson execute_kubectl_local(const OrderedJson& args) {
  try {
    std::string command = trimmed_copy(command_arg(args));
    if (command.find_first_of("\n\r") != std::string::npos) return command_failure(line_break_refusal(), command);
    const auto timeout = timeout_arg(args);
    const auto namespace_name = named_text_arg(args, "namespace").value_or("");
    const auto context = named_text_arg(args, "context").value_or("");
    // A leading kubectl, in any case, is dropped so the prefix built below is not doubled:
    // `KUBECTL get pods` becomes `get pods`.
    if (ascii_lower(command).rfind("kubectl ", 0) == 0) command = trimmed_copy(std::string_view(command).substr(8));

    const std::string lowered = ascii_lower(command);
    for (auto pattern : kKubectlDangerousPatterns) {
      // The third pattern has no delete in it, so it is refused only when delete appears elsewhere
      // in the command.
      if (lowered.find(pattern) != std::string::npos && lowered.find("delete") != std::string::npos) {
        return command_failure("Command contains dangerous pattern '" + std::string(pattern) +
                           "'. This operation is not allowed.",
                       "kubectl " + command);
      }
    }
    if (!context.empty() && !is_context_name(context)) {
      return command_failure("Invalid context '" + context +
                         "': a context name is letters, digits and . _ : / @ - and does not start with '-'.",
                     "kubectl " + command);
    }
    if (!namespace_name.empty() && !is_namespace_name(namespace_name)) {
      return command_failure("Invalid namespace '" + namespace_name +
                         "': a namespace name is at most 63 lower-case letters, digits and '-', starting and ending "
                         "with a letter or digit.",
                     "kubectl " + command);
    }

    // prefix is prepended to argv, and built is the same text for the log and results. Example:
    // context prod, namespace web and `get pods` give `kubectl --context prod -n web get pods`.
    Argv prefix = {"kubectl"};
    std::string built = "kubectl";
    if (!context.empty()) {
      prefix.insert(prefix.end(), {"--context", context});
      built += " --context " + context;
    }
    if (!namespace_name.empty()) {
      prefix.insert(prefix.end(), {"-n", namespace_name});
      built += " -n " + namespace_name;
    }
    built += " " + command;

    // Split as the approval rule splits it, so that what runs is what was
    // judged.
    auto stages = split_kubectl_command(command);
    if (!stages) return command_failure(stages.error(), built);
    if (auto refusal = filter_stages_refusal(*stages)) return command_failure(*refusal, built);
    if (auto refusal = kubectl_trace_refusal((*stages)[0])) return command_failure(*refusal, built);
    auto& first = (*stages)[0];
    first.insert(first.begin(), prefix.begin(), prefix.end());
    // The trace flag goes right after the kubectl word, ahead of the context and namespace
    // options: [kubectl, trace, -n, web, ...].
    first.insert(first.begin() + 1, std::string(kKubectlRequestTrace));

    // The cluster is asked first, within the call's time-out: one that is
    // busy and asks for a wait past it (which kubectl would sleep out,
    // saying nothing) ends the call now with its status and words.
    const toolkit::CallDeadline deadline(timeout);
    // When HOME is unset, an empty home is passed to kubeconfig_path.
    const char* home = std::getenv("HOME");
    const auto probe = toolkit::probe_cluster_version(
        toolkit::kubeconfig_at(toolkit::kubeconfig_path(home != nullptr ? home : ""), context), deadline);
    if (auto busy = toolkit::busy_cluster_refusal(probe, deadline)) return command_failure(*busy, built);
    // A probe that used up the deadline ends the call with the same time-out text that run_result
    // uses.
    if (probe.outcome == toolkit::ClusterProbe::Outcome::timed_out) {
      return command_failure("Command timed out after " + std::to_string(timeout.count()) + " seconds", built);
    }

    worker_log().info("Executing local kubectl command: " + preview(built));
    // true makes run_result read the request trace from kubectl's stderr.
    return run_result(RunRequest{std::move(*stages), deadline.remaining_seconds(), {}}, built, true);
  } catch (const ArgError& error) {
    return command_failure(error.text, received_command(args));
  } catch (const std::exception& error) {
    worker_log().error(std::string("Error executing kubectl command: ") + error.what());
    return command_failure(error.what(), received_command(args));
  }
}

}  // namespace morvane::worker::tools
