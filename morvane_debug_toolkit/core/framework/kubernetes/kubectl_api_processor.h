// kubectl run as a local process for the Kubernetes family (and the EKS and
// GKE families): in native mode with the user's own kubeconfig, otherwise
// against a given API server with a bearer token. A command text is split
// with shell-like quoting and no expansion; a leading "kubectl" word is
// dropped; later "|" stages may only be the fixed text filters (grep, head,
// ...), run without a shell; any other shell syntax is refused. Every run ends
// at kTimeout, its process groups killed.
//
// Outside native mode the token never reaches argv: server, token and CA go
// into a kubeconfig written 0600 in a private 0700 directory for the one run,
// removed afterwards whatever happens. Without a CA the system store verifies
// the server's certificate.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command/process_runner.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class KubectlApiProcessor : public Processor {
 public:
  static constexpr std::chrono::seconds kTimeout{120};

  struct Connection {
    std::string api_server;
    std::string token;
    //! PEM text in URL-safe (or standard) base64.
    std::string ssl_ca_cert;
    std::string ssl_ca_cert_path;
  };

  //! Native mode: the toolkit's `native_kubernetes_api_mode` setting.
  explicit KubectlApiProcessor(Connection connection = {});
  KubectlApiProcessor(Connection connection, bool native_connection_mode);

  //! kubectl's standard output when the last stage exits 0, else its
  //! standard error. Refused texts, a program that cannot start and the
  //! time-out throw ToolkitError.
  std::string execute_command(std::string_view command);
  //! Throws the ToolkitError that execute_command would throw for a text it
  //! refuses, without running anything.
  static void check_command(std::string_view command);
  //! kubectl run with `arguments` exactly as given, one argv word each (no
  //! splitting, no filter stages): its standard output when it exits 0,
  //! whole up to a call's limit (a listing is parsed whole); a longer one is
  //! not read past the limit and throws.
  //! A non-zero exit throws ToolkitError with its standard error, as do a
  //! program that cannot start and the time-out.
  std::string execute_arguments(std::vector<std::string> arguments);
  //! "kubectl version --output=json" answering with a `serverVersion`,
  //! within kConnectionTestDeadline (or the runner's shorter time-out): the
  //! cluster is asked for its version first (probe_cluster_version), and a
  //! cluster that answers 429 or 5xx fails the test at once naming its
  //! status, its words and the wait it asked for.
  bool test_connection() override;
  //! Standard output of another program (argv, program first), native mode
  //! only; none when not native, when it fails or cannot be found (logged).
  std::optional<std::string> execute_non_kubectl_command(const std::vector<std::string>& argv);

  bool native_connection_mode() const { return native_; }
  //! A bound other than kTimeout for every later run.
  void set_timeout(std::chrono::seconds timeout) { timeout_ = timeout; }

 private:
  struct Outcome {
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stdout_cut = false;
  };
  //! The stages of a command text; throws for a text that is refused.
  static std::vector<std::vector<std::string>> command_stages(std::string_view command);
  //! The kubeconfig of the context kubectl runs with, as JSON: the one
  //! written for the connection, or the user's current context (null when
  //! kubectl cannot show it).
  Json context_config() const;
  //! Runs kubectl with `arguments` and later filter stages, within
  //! `timeout` (the runner's own when none).
  Outcome run_kubectl(std::vector<std::vector<std::string>> stages,
                      std::size_t max_output_chars = command::kMaxOutputChars,
                      std::optional<std::chrono::seconds> timeout = std::nullopt) const;

  Connection connection_;
  bool native_;
  std::chrono::seconds timeout_ = kTimeout;
};

//! Each distinct non-blank line of `text` (trimmed, in order of first
//! appearance) run through `runner`: {line, its output} per line. A refused
//! line throws before any line runs; a line whose run fails ends the run with
//! its error.
std::vector<std::pair<std::string, std::string>> run_kubectl_lines(KubectlApiProcessor& runner,
                                                                   std::string_view text);

}  // namespace morvane::toolkit
