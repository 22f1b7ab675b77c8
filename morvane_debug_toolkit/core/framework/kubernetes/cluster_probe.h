// A cluster asked for its version directly, over the one HTTP client, before
// kubectl runs for a connection test. kubectl waits out whatever Retry-After
// a busy cluster gives (an hour, if asked) and, stopped at the test's
// deadline, has said nothing of what the cluster answered; the probe reads
// the same kubeconfig context and tells a busy or failing cluster at once,
// with its status and words and the wait it asked for.
//
// The probe follows only what it can do exactly as kubectl would: the
// cluster's server and CA (or its insecure flag), and a bearer token or a
// client certificate. A context that signs in through an exec plugin or an
// auth provider, names a proxy or another TLS server name, or runs where a
// proxy is set in the environment is left to kubectl alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/framework/http_calls.h"

namespace morvane::toolkit {

struct ClusterProbe {
  enum class Outcome {
    //! The cluster answered, and not with a failure kubectl would wait on:
    //! kubectl runs and tells the rest.
    answered,
    //! The cluster answered 429 or 5xx: `text` names the status, its words
    //! and any wait it asked for; kubectl need not run.
    refused,
    //! Nothing came before the deadline: `text` names it.
    timed_out,
    //! The cluster could not be reached, or the context is one the probe
    //! leaves to kubectl: kubectl runs and tells why.
    left_to_kubectl,
  };
  Outcome outcome = Outcome::left_to_kubectl;
  std::string text;
  //! For `refused`: how long the cluster asked to be left alone (its
  //! Retry-After, else the client's first back-off), which kubectl would wait.
  std::chrono::milliseconds retry_wait{0};
};

//! Asks the cluster of `config`'s current context (a kubeconfig as JSON:
//! kubectl's "config view --minify --raw -o json", or the one the kubectl
//! runner writes) for /version within `deadline`. Nothing of the config's
//! secrets reaches the text or a log.
ClusterProbe probe_cluster_version(const Json& config, const CallDeadline& deadline);

//! For a kubectl command run within `deadline`: the text that ends it at
//! once when `probe` found the cluster busy and asking for a wait past what
//! is left ("The cluster answered 503: <words>; it asked to wait 3600 s
//! before trying again; that is past what is left of the command's 60 s, so
//! kubectl was not run."); none when kubectl may run.
std::optional<std::string> busy_cluster_refusal(const ClusterProbe& probe, const CallDeadline& deadline);

//! The kubeconfig kubectl reads under `home`: the first file of KUBECONFIG
//! that exists (its first entry when none does), else home/.kube/config.
std::filesystem::path kubeconfig_path(const std::filesystem::path& home);

//! The kubeconfig at `path` as JSON for probe_cluster_version, `context`
//! (when not empty) as its current context and the files it names made
//! absolute against its folder, as kubectl reads them; null when it cannot
//! be read (missing, past 4 MiB, not YAML). Read without kubectl, which may
//! itself ask the cluster before it shows its configuration.
Json kubeconfig_at(const std::filesystem::path& path, const std::string& context = {});

}  // namespace morvane::toolkit
