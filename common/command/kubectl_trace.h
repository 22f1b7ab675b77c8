// Where kubectl's requests went. kubectl follows an HTTP redirect wherever
// it leads, its bearer token and client certificate with it, and prints
// whatever that host answers as if the cluster had; it has no option to
// refuse one. Its proxy (kubectl_guard.h) lets it connect nowhere but the
// cluster's server; and every kubectl run carries kKubectlRequestTrace, which has
// kubectl write one line per request it sends on standard error:
//
//   I1216 16:48:30.554308    5671 round_trippers.go:560] GET https://10.0.0.1:6443/api/v1/pods 302 Found in 7 milliseconds
//
// and read_kubectl_trace takes those lines out of what the run wrote there
// and names the first request that went to another host than the run's
// first request (the cluster's server): what kubectl printed then is not
// the cluster's answer, and the run is told as a failure saying where
// kubectl was sent, its output withheld.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::command {

//! kubectl's own request log at the level that writes each request's
//! method, address and status, for its HTTP round trips alone.
inline constexpr std::string_view kKubectlRequestTrace = "--vmodule=round_trippers=6";

//! Why kubectl arguments `argv` (without the program) may not run traced:
//! they set --vmodule themselves, which would take the trace's place; none
//! when they may. Words after "--" are a command's of its own, not kubectl's.
std::optional<std::string> kubectl_trace_refusal(const std::vector<std::string>& argv);

struct KubectlTrace {
  //! Standard error without the trace's lines.
  std::string errors;
  //! "<server> sent kubectl to <address>" when a request went to another
  //! host than the first; the address without its query.
  std::optional<std::string> sent_elsewhere;
};

//! Reads a traced run's standard error.
KubectlTrace read_kubectl_trace(std::string_view stderr_text);

//! Where a run was sent besides its cluster: the trace's sent_elsewhere,
//! else the first origin its proxy refused (RunOutcome::refused_connections).
std::optional<std::string> kubectl_sent_elsewhere(const KubectlTrace& trace, const std::vector<std::string>& refused);

//! The failure told for a run that kubectl sent elsewhere. With
//! `connection_refused` the proxy refused every connection there, so nothing
//! went to that host; without, kubectl reached it.
std::string kubectl_sent_elsewhere_text(std::string_view sent_elsewhere, bool connection_refused);

}  // namespace morvane::command
