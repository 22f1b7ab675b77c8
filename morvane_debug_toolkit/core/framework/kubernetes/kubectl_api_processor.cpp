/*
 * Runs kubectl as a local process for one connection, either with the user's own kubeconfig
 * (native mode) or with a kubeconfig written from a given server and token into a private
 * directory that each run_kubectl call creates. Command texts go through command_stages, which
 * splits and checks them. run_kubectl then prepends the program and its request-trace flag, adds
 * the written kubeconfig when not native, and runs the stages within a time limit. execute_command
 * and test_connection first probe the cluster's /version, using the config from context_config and
 * one CallDeadline, so that a busy or silent cluster ends the call before kubectl starts; kubectl
 * then gets only what is left of that deadline. run_kubectl_lines checks every line of a text
 * before it runs any of them.
 */
#include "core/framework/kubernetes/kubectl_api_processor.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "common/command/command_line.h"
#include "common/command/kubectl_trace.h"
#include "common/command/private_directory.h"
#include "common/command/process_runner.h"
#include "common/json.h"
#include "common/storage/base64.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/kubernetes/cluster_probe.h"
#include "core/settings.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

namespace fs = std::filesystem;

// Joins with single spaces and no quoting, so {"ls", "-l"} gives "ls -l"; it is used here only to
// show a command in the log.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) text += (text.empty() ? "" : " ") + word;
  return text;
}

//! The PEM text of a CA given in URL-safe or standard base64.
std::string decoded_ca(std::string text) {
  // Maps the URL-safe alphabet onto the standard one so that one decoder handles both: "-" becomes
  // "+" and "_" becomes "/".
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  // Drops line breaks and spaces so that the padding count below sees only base64 characters.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == ' '; }),
             text.end());
  while (text.size() % 4 != 0) text += '=';
  // Padding was restored to a multiple of four just above: 22 characters get two "=", making 24.
  auto decoded = base64_decode(text);
  // Bad base64 throws here, so no kubeconfig is written with a broken CA.
  if (!decoded) throw ToolkitError("The Kubernetes CA certificate is not valid base64.");
  return std::move(*decoded);
}

//! kubeconfig (JSON is valid YAML) for one server, token and CA.
std::string kubeconfig_text(const KubectlApiProcessor::Connection& connection) {
  // A single-cluster, single-user config, everything named "morvane". A CA path wins over inline
  // CA text, and with neither, no CA key is written.
  Json cluster = {{"server", connection.api_server}};
  if (!connection.ssl_ca_cert_path.empty()) {
    // Made absolute because kubectl resolves a relative certificate-authority path against the
    // kubeconfig's own folder, which is the private directory rather than the working directory.
    cluster["certificate-authority"] = fs::absolute(connection.ssl_ca_cert_path).string();
  } else if (!connection.ssl_ca_cert.empty()) {
    // The CA is decoded to PEM and re-encoded as standard base64, which is the form
    // certificate-authority-data holds.
    cluster["certificate-authority-data"] = base64_encode(decoded_ca(connection.ssl_ca_cert));
  }
  const Json config = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"clusters", Json::array({{{"name", "morvane"}, {"cluster", cluster}}})},
      {"users", Json::array({{{"name", "morvane"}, {"user", {{"token", connection.token}}}}})},
      {"contexts", Json::array({{{"name", "morvane"}, {"context", {{"cluster", "morvane"}, {"user", "morvane"}}}}})},
      {"current-context", "morvane"},
  };
  // Written as JSON, which kubectl reads as YAML; context_config parses this same text back for
  // the probe.
  return config.dump();
}

}  // namespace

// Native mode is taken from the settings at construction time.
KubectlApiProcessor::KubectlApiProcessor(Connection connection)
    : KubectlApiProcessor(std::move(connection), toolkit_settings().native_kubernetes_api_mode) {}

KubectlApiProcessor::KubectlApiProcessor(Connection connection, bool native_connection_mode)
    : connection_(std::move(connection)), native_(native_connection_mode) {
  // Only outside native mode are server and token required; native runs use the user's kubeconfig
  // and never read connection_.
  if (!native_ && (connection_.api_server.empty() || connection_.token.empty())) {
    throw ToolkitError("Kubernetes API server and token are required for KubectlApiProcessor");
  }
}

KubectlApiProcessor::Outcome KubectlApiProcessor::run_kubectl(std::vector<std::vector<std::string>> stages,
                                                              std::size_t max_output_chars,
                                                              std::optional<std::chrono::seconds> timeout) const {
  // An explicit timeout wins over the runner's own, which is kTimeout unless set_timeout changed
  // it.
  const std::chrono::seconds limit = timeout.value_or(timeout_);
  auto& first = stages.front();
  // Judged before the program and the trace flag are prepended, so only the caller's own arguments
  // are checked.
  if (auto refusal = command::kubectl_trace_refusal(first)) throw ToolkitError(*refusal);
  // The first stage is now {"kubectl", trace flag, args...}. This is why the kubeconfig flag goes
  // in at index 2; later filter stages are left as they are.
  first.insert(first.begin(), {"kubectl", std::string(command::kKubectlRequestTrace)});
  // Declared at function scope so the directory, and the kubeconfig file in it, outlive
  // run_command.
  std::optional<command::PrivateDirectory> directory;
  if (!native_) {
    auto created = command::PrivateDirectory::create("morvane-kube");
    if (!created) throw ToolkitError("Could not create a private directory for the kubeconfig: " + created.error());
    directory.emplace(std::move(*created));
    const auto config = directory->write_file("kubeconfig", kubeconfig_text(connection_));
    if (!config) throw ToolkitError("Could not write the kubeconfig: " + config.error());
    // Goes after the trace flag and before the caller's arguments, for example {"kubectl", trace,
    // "--kubeconfig=<dir>/kubeconfig", "get", "pods"}.
    first.insert(first.begin() + 2, "--kubeconfig=" + config->string());
  }
  auto outcome = command::run_command(command::RunRequest{std::move(stages), limit, {}, {}, max_output_chars});
  if (!outcome) throw ToolkitError("kubectl could not be started: " + outcome.error());
  // A time-out throws rather than returning partial output; the message gives the limit in
  // seconds, such as 120.
  if (outcome->timed_out) {
    throw ToolkitError("The kubectl command did not finish within " + std::to_string(limit.count()) +
                       " seconds and was stopped.");
  }
  if (outcome->memory_exceeded) throw ToolkitError(outcome->memory_text);
  // A redirect to another host never connected (kubectl's proxy refused
  // it); what kubectl printed then is not the cluster's answer.
  auto trace = command::read_kubectl_trace(outcome->stderr_text);
  if (const auto elsewhere = command::kubectl_sent_elsewhere(trace, outcome->refused_connections)) {
    throw ToolkitError(command::kubectl_sent_elsewhere_text(*elsewhere, !outcome->refused_connections.empty()));
  }
  // The returned standard error is the parsed trace's errors rather than the raw stream that
  // read_kubectl_trace took apart.
  return {outcome->exit_code, std::move(outcome->stdout_text), std::move(trace.errors), outcome->stdout_truncated,
          outcome->stdout_cut};
}

std::vector<std::vector<std::string>> KubectlApiProcessor::command_stages(std::string_view command) {
  // The text is trimmed before splitting; a splitter error or a refused filter stage both throw
  // with their own text.
  auto stages = command::split_kubectl_command(trim(command));
  if (!stages) throw ToolkitError(stages.error());
  if (auto refusal = command::filter_stages_refusal(*stages)) throw ToolkitError(*refusal);
  return std::move(*stages);
}

// Only parses and checks; the stages are discarded and nothing runs.
void KubectlApiProcessor::check_command(std::string_view command) { command_stages(command); }

std::string KubectlApiProcessor::execute_command(std::string_view command) {
  try {
    auto stages = command_stages(command);
    // The cluster is asked first, within the call's deadline: one that is
    // busy and asks for a wait past that deadline (which kubectl would sleep
    // out, saying nothing) ends the call now with its status and words.
    const CallDeadline deadline(timeout_);
    const ClusterProbe probe = probe_cluster_version(context_config(), deadline);
    if (auto busy = busy_cluster_refusal(probe, deadline)) throw ToolkitError(*busy);
    // A probe that timed out has used up the call's whole deadline, so kubectl is not started; the
    // message matches run_kubectl's time-out text plus the probe's words.
    if (probe.outcome == ClusterProbe::Outcome::timed_out) {
      throw ToolkitError("The kubectl command did not finish within " + std::to_string(timeout_.count()) +
                         " seconds and was stopped: " + probe.text);
    }
    // kubectl is bounded by what the probe left of the deadline, not by a fresh timeout_.
    auto outcome = run_kubectl(std::move(stages), command::kMaxOutputChars, deadline.remaining_seconds());
    if (outcome.exit_code == 0) {
      log_info("Command Output: " + cut_for_log(outcome.stdout_text));
      return outcome.stdout_text;
    }
    log_info("Error executing command: " + cut_for_log(outcome.stderr_text));
    // A non-zero exit is not an error here: its standard error is returned as the command's
    // answer.
    return outcome.stderr_text;
  } catch (const ToolkitError& error) {
    // Every ToolkitError is logged and then rethrown unchanged; other exception types pass through
    // without being logged.
    log_error(std::string("Exception occurred while executing kubectl command with error: ") + error.what());
    throw;
  }
}

std::string KubectlApiProcessor::execute_arguments(std::vector<std::string> arguments) {
  // Refused because run_kubectl reads the front of its first stage.
  if (arguments.empty()) throw ToolkitError("No kubectl arguments given.");
  // Characters never outnumber bytes: the listing is kept whole up to the
  // byte limit, where reading stops.
  auto outcome = run_kubectl({std::move(arguments)}, http::kDefaultMaxAnswerBytes);
  // A cut listing throws rather than returning part of it. The limit in the message is shown in
  // whole MiB, using integer division.
  if (outcome.stdout_cut) {
    throw ToolkitError("kubectl wrote more than " + std::to_string(http::kDefaultMaxAnswerBytes / (1024 * 1024)) +
                       " MiB; reading stopped there and the listing was not read");
  }
  // Unlike execute_command, a failed exit throws, with its trimmed and shortened standard error.
  if (outcome.exit_code != 0) {
    throw ToolkitError("kubectl exited with status " + std::to_string(outcome.exit_code) + ": " +
                       cut_for_log(trim(outcome.stderr_text)));
  }
  return std::move(outcome.stdout_text);
}

Json KubectlApiProcessor::context_config() const {
  // Outside native mode the probe sees exactly the config that kubectl is given.
  if (!native_) return Json::parse(kubeconfig_text(connection_));
  // The user's kubeconfig, secrets included: kept in memory for the probe,
  // never logged.
  const char* home = std::getenv("HOME");
  // An unset HOME is passed on as an empty path; kubeconfig_at answers null for a file it cannot
  // read.
  return kubeconfig_at(kubeconfig_path(home != nullptr ? home : ""));
}

bool KubectlApiProcessor::test_connection() {
  static constexpr std::string_view kVersionCommand = "kubectl version --output=json";
  // One deadline for the test: the cluster is asked first, so that a busy
  // one is told at once with its words rather than waited on by kubectl.
  const CallDeadline deadline(std::min<std::chrono::milliseconds>(timeout_, kConnectionTestDeadline));
  const ClusterProbe probe = probe_cluster_version(context_config(), deadline);
  // Unlike execute_command, any refusal fails the test whatever wait it asked for; answered and
  // left_to_kubectl go on to kubectl.
  if (probe.outcome == ClusterProbe::Outcome::refused || probe.outcome == ClusterProbe::Outcome::timed_out) {
    throw ToolkitError("Failed to connect with kubernetes cluster. Error: " + probe.text);
  }
  // kubectl gets what is left of the deadline.
  const auto outcome = run_kubectl({{"version", "--output=json"}}, command::kMaxOutputChars, deadline.remaining_seconds());
  if (outcome.exit_code != 0) {
    throw ToolkitError("Failed to connect with kubernetes cluster. Error: " + outcome.stderr_text);
  }
  // Parsed without exceptions, so output that is not JSON yields a discarded value and falls
  // through to the throw below.
  const Json answer = Json::parse(outcome.stdout_text, nullptr, false);
  if (answer.is_object() && answer.contains("serverVersion")) return true;
  throw ToolkitError(
      "Failed to connect with kubernetes cluster. No server version information found in command: " +
      std::string(kVersionCommand));
}

std::optional<std::string> KubectlApiProcessor::execute_non_kubectl_command(const std::vector<std::string>& argv) {
  // Outside native mode nothing runs and the answer is none.
  if (!native_) {
    log_warning("Non-kubectl commands are only supported in native connection mode");
    return std::nullopt;
  }
  if (argv.empty() || argv.front().empty()) throw ToolkitError("No command given.");
  const std::string shown = joined(argv);
  log_info("Executing non-kubectl command: " + shown);
  // One stage with argv exactly as given: no kubectl prefix, no filter checks and no output limit.
  auto outcome = command::run_command(command::RunRequest{{argv}, timeout_, {}});
  // Any failure to start is reported as "command not found", whatever the runner's error was.
  if (!outcome) {
    log_error("Command not found: " + argv.front() + ". Make sure it's installed and in PATH.");
    return std::nullopt;
  }
  if (outcome->timed_out) {
    const std::string text = "The command did not finish within " + std::to_string(timeout_.count()) +
                             " seconds and was stopped.";
    log_error("Exception occurred while executing non-kubectl command " + shown + ": " + text);
    throw ToolkitError(text);
  }
  // A failed exit is logged with its standard error and answers none rather than throwing.
  if (outcome->exit_code != 0) {
    log_error("Command failed with return code " + std::to_string(outcome->exit_code) + ": " + shown);
    log_error("Command stderr: " + cut_for_log(outcome->stderr_text));
    return std::nullopt;
  }
  return std::move(outcome->stdout_text);
}

std::vector<std::pair<std::string, std::string>> run_kubectl_lines(KubectlApiProcessor& runner,
                                                                   std::string_view text) {
  // The set drops repeats and the vector keeps first-seen order: "get pods\n get pods \n\nget
  // nodes" gives {"get pods", "get nodes"}.
  std::vector<std::string> lines;
  std::set<std::string> seen;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string line(trim(text.substr(0, end)));
    // A last line without "\n" is still read, and a trailing "\n" leaves text empty so the loop
    // ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && seen.insert(line).second) lines.push_back(std::move(line));
  }
  // Every line is checked before the first runs: a refused line anywhere
  // leaves the cluster untouched.
  for (const auto& line : lines) KubectlApiProcessor::check_command(line);
  std::vector<std::pair<std::string, std::string>> outputs;
  for (auto& line : lines) {
    // Lines run in order; a throw from any of them discards the outputs gathered so far.
    std::string output = runner.execute_command(line);
    outputs.emplace_back(std::move(line), std::move(output));
  }
  return outputs;
}

}  // namespace morvane::toolkit
