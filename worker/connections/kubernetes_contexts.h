// The Kubernetes side of the connection tests: the user's kubeconfig, its
// contexts, and a test of the cluster of the current context through the
// user's kubectl. kubectl runs without a shell; a context name that reaches
// its argv comes after "--" and may not start with "-".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "worker/json_encoding.h"
#include "worker/logging.h"
#include "worker/connections/local_programs.h"

namespace morvane::worker::connections {

//! The kubeconfig kubectl reads: the user's KUBECONFIG when set (the first
//! of its files that exists, else its first), else ~/.kube/config.
std::filesystem::path kubeconfig_path();
bool kubeconfig_exists();

//! The worker's environment for kubectl: HOME set to the home directory and,
//! unless the user set KUBECONFIG, KUBECONFIG set to ~/.kube/config when it
//! exists.
Environment kubectl_environment();

//! "kubectl config current-context", trimmed; none when it fails.
std::optional<std::string> get_current_kubernetes_context(Logger& log);

//! {success, contexts, current_context, error}.
OrderedJson get_all_kubernetes_contexts(Logger& log);

//! {success, context, error}; a refused name runs nothing.
OrderedJson switch_kubernetes_context(Logger& log, const std::string& context);

//! {connected, context, error, kubeconfig_exists, kubectl_installed,
//! server_version}, each present as the outcome has it. A `context_name`
//! tests that context (kubectl --context), leaving the user's current one as
//! it is; a refused name runs nothing. Empty: the current context.
OrderedJson test_kubernetes_native(Logger& log, const std::string& context_name = {});

}  // namespace morvane::worker::connections
