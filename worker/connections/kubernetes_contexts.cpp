/*
 * Runs the user's kubectl, with no shell and the environment from kubectl_environment, to list,
 * read and switch kubeconfig contexts and to test a cluster. Every run goes through run_kubectl,
 * which puts the path from find_kubectl in front of the arguments. Run failures, time-outs and
 * std::exceptions come back as logged failure objects or as no context. Context names from callers
 * pass name_refusal before they reach argv. The cluster test first probes the API server itself,
 * then runs a traced "kubectl version", both within one deadline.
 */
#include "worker/connections/kubernetes_contexts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <system_error>

#include "common/command/kubectl_trace.h"
#include "common/json.h"
#include "common/text.h"
#include "core/framework/kubernetes/cluster_probe.h"

namespace morvane::worker::connections {
namespace fs = std::filesystem;

namespace {

// Characters a context name may hold besides ASCII letters and digits; name_refusal refuses any
// other, so "admin@prod:eu" passes and "prod eu" does not.
constexpr std::string_view kContextCharacters = "-_.:@/+";
constexpr std::string_view kNoKubeconfig = "Kubeconfig file not found at ~/.kube/config";

// An empty KUBECONFIG counts as unset, so kubectl_environment then supplies ~/.kube/config
// instead.
std::optional<std::string> user_kubeconfig() {
  const char* value = std::getenv("KUBECONFIG");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The error_code overload is used, so a missing path or an unreadable folder reads as false
// instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The arguments are taken by value so that the kubectl path can be put first; the program is
// looked up again on each call.
Result<command::RunOutcome> run_kubectl(std::vector<std::string> arguments, std::chrono::seconds timeout) {
  arguments.insert(arguments.begin(), find_kubectl());
  return run_program(std::move(arguments), timeout, kubectl_environment());
}

//! The error of a failed "kubectl version", from its standard error.
std::string version_failure(std::string_view stderr_text, const std::string& context) {
  // Matching is on a lowered copy and the first matching group wins, so a stderr naming both
  // "certificate" and "connection refused" is reported as refused.
  const std::string lowered = morvane::ascii_lower(stderr_text);
  const auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (has("connection refused") || has("was refused")) {
    return "Connection refused. Is your Kubernetes cluster running? (context: " + context + ")";
  }
  if (has("certificate")) {
    return "Certificate error. Your kubeconfig may have invalid certificates. (context: " + context + ")";
  }
  if (has("unauthorized") || has("forbidden") || has("must be logged in")) {
    return "Authentication failed. Check your kubeconfig credentials. (context: " + context + ")";
  }
  if (has("no such host") || has("could not resolve")) {
    return "Cannot resolve cluster hostname. Check your network connection. (context: " + context + ")";
  }
  // With no known phrase the original, unlowered stderr is kept, cut to 150 code points by
  // first_characters so that no multi-byte character is split.
  return "Connection failed: " + first_characters(stderr_text, 150);
}

// The failure shape of switch_kubernetes_context, with a null context.
OrderedJson kube_context_failure(const std::string& error) {
  return OrderedJson{{"success", false}, {"context", nullptr}, {"error", error}};
}

}  // namespace

fs::path kubeconfig_path() { return toolkit::kubeconfig_path(home_directory()); }

bool kubeconfig_exists() { return is_file(kubeconfig_path()); }

// HOME is always set to home_directory(), which may come from the account entry when HOME is
// unset. KUBECONFIG is added only when the user has none and ~/.kube/config is a regular file; a
// KUBECONFIG of the user's own reaches kubectl through the worker's environment underneath.
Environment kubectl_environment() {
  Environment environment{{"HOME", home_directory().string()}};
  if (!user_kubeconfig()) {
    const fs::path path = home_directory() / ".kube" / "config";
    if (is_file(path)) environment.emplace_back("KUBECONFIG", path.string());
  }
  return environment;
}

std::optional<std::string> get_current_kubernetes_context(Logger& log) {
  try {
    auto outcome = run_kubectl({"config", "current-context"}, connection_settings().kubectl_config_timeout);
    if (!outcome) {
      log.error("Failed to get current context: " + outcome.error());
      return std::nullopt;
    }
    if (outcome->timed_out) {
      log.error("Failed to get current context: kubectl timed out");
      return std::nullopt;
    }
    // A non-zero exit returns none without a log line; only failures to run, time-outs and
    // exceptions are logged.
    if (outcome->exit_code != 0) return std::nullopt;
    std::string context(morvane::trim(outcome->stdout_text));
    // Output that is blank once trimmed also counts as no current context.
    if (context.empty()) return std::nullopt;
    return context;
  } catch (const std::exception& error) {
    log.error(std::string("Failed to get current context: ") + error.what());
    return std::nullopt;
  }
}

OrderedJson get_all_kubernetes_contexts(Logger& log) {
  const auto failure = [](const std::string& error) {
    return OrderedJson{{"success", false}, {"contexts", OrderedJson::array()}, {"current_context", nullptr}, {"error", error}};
  };
  // Checked before anything runs, so a missing kubeconfig gives the fixed message without starting
  // kubectl.
  if (!kubeconfig_exists()) return failure(std::string(kNoKubeconfig));
  try {
    auto outcome =
        run_kubectl({"config", "get-contexts", "-o", "name"}, connection_settings().kubectl_config_timeout);
    // Run failures and time-outs are thrown into the catch below to share its log line and failure
    // shape; a non-zero exit instead returns kubectl's trimmed stderr without logging.
    if (!outcome) throw std::runtime_error(outcome.error());
    if (outcome->timed_out) throw std::runtime_error("kubectl timed out");
    if (outcome->exit_code != 0) {
      return failure("Failed to get contexts: " + std::string(morvane::trim(outcome->stderr_text)));
    }
    OrderedJson contexts = OrderedJson::array();
    std::istringstream lines(outcome->stdout_text);
    // One name per line of the "-o name" output; lines are trimmed and blank ones skipped, so a
    // trailing newline adds no empty context.
    for (std::string line; std::getline(lines, line);) {
      std::string name(morvane::trim(line));
      if (!name.empty()) contexts.push_back(std::move(name));
    }
    // A second kubectl run; when it fails the list still counts as a success, with a null
    // current_context.
    const auto current = get_current_kubernetes_context(log);
    return OrderedJson{{"success", true},
                {"contexts", std::move(contexts)},
                {"current_context", current ? OrderedJson(*current) : OrderedJson(nullptr)},
                {"error", nullptr}};
  } catch (const std::exception& error) {
    log.error(std::string("Failed to get all contexts: ") + error.what());
    return failure(error.what());
  }
}

OrderedJson switch_kubernetes_context(Logger& log, const std::string& context) {
  // Refused before any run, so a bad name never reaches kubectl's argv.
  if (auto refusal = name_refusal("Context name", context, kContextCharacters)) {
    log.error("Failed to switch context: " + *refusal);
    return kube_context_failure(*refusal);
  }
  try {
    auto outcome =
        run_kubectl({"config", "use-context", "--", context}, connection_settings().kubectl_config_timeout);
    if (!outcome) throw std::runtime_error(outcome.error());
    if (outcome->timed_out) throw std::runtime_error("kubectl timed out");
    if (outcome->exit_code == 0) {
      log.info("Switched to context: " + context);
      return OrderedJson{{"success", true}, {"context", context}, {"error", nullptr}};
    }
    // An exit with empty stderr is still a failure, reported as "Unknown error".
    const std::string error = trimmed_or(outcome->stderr_text, "Unknown error");
    log.error("Failed to switch context: " + error);
    return kube_context_failure(error);
  } catch (const std::exception& error) {
    log.error(std::string("Failed to switch context: ") + error.what());
    return kube_context_failure(error.what());
  }
}

OrderedJson test_kubernetes_native(Logger& log, const std::string& context_name) {
  const bool exists = kubeconfig_exists();
  log.info(fmt::format("HOME: {}, kubeconfig exists: {}", home_directory().string(), exists ? "True" : "False"));
  if (!exists) {
    const std::string error = std::string(kNoKubeconfig) + ". Please configure kubectl first.";
    log.error(error);
    return OrderedJson{{"connected", false}, {"context", "none"}, {"error", error}, {"kubeconfig_exists", false}};
  }
  // find_kubectl falls back to the bare name when the system folders lack kubectl; kubectl counts
  // as missing only when find_cli finds nothing and no regular file is at the path it gave.
  const std::string kubectl = find_kubectl();
  log.info("Using kubectl at: " + kubectl);
  if (!find_cli("kubectl") && !is_file(kubectl)) {
    const std::string error = "kubectl is not installed. Please install kubectl to use Kubernetes integration.";
    log.error(error);
    return OrderedJson{{"connected", false},
                {"context", "unknown"},
                {"error", error},
                {"kubeconfig_exists", true},
                {"kubectl_installed", false}};
  }
  // Only a named context is checked here; with the empty default the context label comes from
  // kubectl itself.
  if (!context_name.empty()) {
    if (auto refusal = name_refusal("Context name", context_name, kContextCharacters)) {
      log.error("Kubernetes connection test refused: " + *refusal);
      return OrderedJson{{"connected", false}, {"context", context_name}, {"error", *refusal}, {"kubeconfig_exists", true}};
    }
  }
  // The context used in messages: the named one, else the current one, else "unknown" when that
  // cannot be read. kubectl itself gets --context only for a named context.
  const std::string context =
      context_name.empty() ? get_current_kubernetes_context(log).value_or("unknown") : context_name;
  // Every failure from here on has kubeconfig_exists true; `installed` is false only when kubectl
  // could not be run at all.
  const auto failed = [&](const std::string& error, bool installed) {
    return OrderedJson{{"connected", false},
                {"context", context},
                {"error", error},
                {"kubeconfig_exists", true},
                {"kubectl_installed", installed}};
  };
  try {
    // The cluster is asked first, within the test's deadline: a busy one is
    // told at once with its status and words, rather than waited on by
    // kubectl (which sleeps out any Retry-After) until the time-out.
    const toolkit::CallDeadline deadline(connection_settings().kubectl_version_timeout);
    // The kubeconfig's secrets stay in memory for the probe, never logged.
    const auto probe =
        toolkit::probe_cluster_version(toolkit::kubeconfig_at(kubeconfig_path(), context_name), deadline);
    if (probe.outcome == toolkit::ClusterProbe::Outcome::refused) {
      log.error("Kubernetes connection failed: " + probe.text);
      return failed("Cluster not ready: " + probe.text + " (context: " + context + ")", true);
    }
    if (probe.outcome == toolkit::ClusterProbe::Outcome::timed_out) {
      log.error("Kubernetes connection timed out: " + probe.text);
      return failed("Connection timed out. Cluster may be unreachable or slow. (context: " + context + ")", true);
    }
    // Traced, so that a redirect elsewhere (which kubectl's proxy does not
    // let it follow) is told as what it is.
    std::vector<std::string> arguments = {std::string(command::kKubectlRequestTrace), "version", "--output=json"};
    if (!context_name.empty()) arguments.push_back("--context=" + context_name);
    // kubectl gets only what the probe left of the shared deadline: with 30 seconds and a probe
    // that took 4, it gets about 26.
    auto outcome = run_kubectl(arguments, deadline.remaining_seconds());
    // Any failure to start or run kubectl is reported as kubectl missing, with kubectl_installed
    // false.
    if (!outcome) return failed("kubectl not found at " + kubectl + ". Please install kubectl.", false);
    if (outcome->timed_out) {
      log.error("kubectl command timed out");
      return failed("Connection timed out. Cluster may be unreachable or slow. (context: " + context + ")", true);
    }
    // A run stopped over its memory reports the runner's own text as the error.
    if (outcome->memory_exceeded) return failed(outcome->memory_text, true);
    // The request trace is read out of stderr before anything else uses it. A sign that kubectl
    // was sent elsewhere, weighed with the connections the runner saw refused, gives its own
    // message.
    auto trace = command::read_kubectl_trace(outcome->stderr_text);
    if (const auto elsewhere = command::kubectl_sent_elsewhere(trace, outcome->refused_connections)) {
      const std::string text = command::kubectl_sent_elsewhere_text(*elsewhere, !outcome->refused_connections.empty());
      log.error("Kubernetes connection failed: " + text);
      return failed(text + " (context: " + context + ")", true);
    }
    // From here stderr holds the trace's errors instead of the raw text, so the log lines and
    // failure messages below are built from those.
    outcome->stderr_text = std::move(trace.errors);
    log.info(fmt::format("kubectl return code: {}", outcome->exit_code));
    if (!morvane::trim(outcome->stderr_text).empty()) {
      log.info("kubectl stderr: " + first_characters(outcome->stderr_text, 200));
    }
    if (outcome->exit_code != 0) {
      const std::string stderr_text = trimmed_or(outcome->stderr_text, "Unknown error");
      log.error("Kubernetes connection failed: " + stderr_text);
      return failed(version_failure(stderr_text, context), true);
    }
    // Parsed without exceptions. Bad JSON gives a discarded value, which is no object, so it falls
    // into the "Cluster unreachable" answer below, as does output whose serverVersion is missing
    // or not an object.
    const OrderedJson answer = OrderedJson::parse(outcome->stdout_text, nullptr, false);
    const auto server = answer.is_object() ? answer.find("serverVersion") : answer.end();
    if (!answer.is_object() || server == answer.end() || !server->is_object()) {
      log.warning("No serverVersion in kubectl output - cluster may not be reachable");
      return failed("Cluster unreachable. Check if your cluster is running and kubeconfig context '" + context +
                        "' is valid.",
                    true);
    }
    // A missing or non-text gitVersion still counts as connected, with version "unknown".
    const auto git_version = server->find("gitVersion");
    const std::string version =
        git_version != server->end() && git_version->is_string() ? git_version->get<std::string>() : "unknown";
    log.info("✅ Kubernetes connected: " + version + " (context: " + context + ")");
    return OrderedJson{{"connected", true},
                {"context", context},
                {"kubeconfig_exists", true},
                {"kubectl_installed", true},
                {"server_version", version}};
  } catch (const std::exception& error) {
    // An exception gives an answer without kubectl_installed, as the step that threw is not known.
    log.error(std::string("Kubernetes connection test failed: ") + error.what());
    return OrderedJson{{"connected", false},
                {"context", context},
                {"error", std::string("Unexpected error: ") + error.what()},
                {"kubeconfig_exists", true}};
  }
}

}  // namespace morvane::worker::connections
