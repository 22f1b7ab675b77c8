// Every kubectl run that may talk to a cluster goes through a ClusterProxy
// of its own: kubectl reads a private copy of its kubeconfig (the user's
// merged files, or the one a caller wrote) in which every cluster names that
// proxy as its proxy-url, and the proxy opens connections only to the
// server of the cluster the run uses. A kubeconfig's proxy-url (the proxy
// kubectl itself would take) ignores NO_PROXY and covers loopback servers
// too, which the environment's HTTPS_PROXY does not; the cluster's own
// proxy-url, or the environment's proxy for it, is where the worker's proxy
// goes in turn.
//
// kubectl's "config" commands read and write the kubeconfig itself and talk
// to no server: they run with the user's files, their environment naming a
// proxy that lets nothing through (for a kubectl that asks its server for
// its version before any command; a Go client bypasses it for a loopback
// server only).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/command/cluster_proxy.h"
#include "common/command/private_directory.h"
#include "common/command/process_runner.h"
#include "common/json.h"
#include "common/result.h"

namespace morvane::command {

struct KubectlGuard {
  std::optional<PrivateDirectory> directory;
  std::unique_ptr<ClusterProxy> proxy;
};

//! The kubeconfig at `path` as kubectl reads it, the files it names
//! relative to itself (certificates, keys, token files, an exec plugin given
//! by a relative path) anchored beside it; null when there is no such file
//! or it holds nothing. A file larger than 4 MiB, or not YAML, is a failure.
Result<OrderedJson> read_kubeconfig(const std::filesystem::path& path);

//! Whether the first stage of `request` runs kubectl.
bool runs_kubectl(const RunRequest& request);

//! Whether kubectl words `arguments` (without the program) are a "config"
//! command; a word this code cannot place counts as not.
bool is_kubectl_config_command(const std::vector<std::string>& arguments);

//! Prepares `request` (runs_kubectl) to run through a proxy of its own: the
//! private kubeconfig named by its --kubeconfig word (rewritten) or by
//! KUBECONFIG in its environment. Nothing to do for a "config" command. A
//! kubeconfig that cannot be read, or a proxy the worker cannot go through,
//! is a failure: kubectl does not run.
Result<KubectlGuard> guard_kubectl(RunRequest& request);

}  // namespace morvane::command
