// The user's own command-line programs as the connection tests run them:
// where they are found, the time-outs of their runs (settings that tests
// shorten), and the checks on names that reach their argv.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command/process_runner.h"
#include "common/result.h"

namespace morvane::worker::connections {

struct ConnectionSettings {
  //! kubectl's "config" runs (current context, contexts, switch).
  std::chrono::seconds kubectl_config_timeout{10};
  //! "kubectl version" of the Kubernetes test.
  std::chrono::seconds kubectl_version_timeout{30};
  //! Every aws, az and gcloud run but the logins.
  std::chrono::seconds cli_timeout{30};
  //! "az login" and "gcloud auth activate-service-account".
  std::chrono::seconds cli_login_timeout{60};
  //! One aws, az or gcloud set-up and test, all its runs together: each run
  //! gets at most what is left of it.
  std::chrono::seconds cli_test_deadline{60};
  //! Each request of the GitHub test.
  std::chrono::seconds github_timeout{10};
};

//! The process's settings. Set before any request runs (tests replace them).
const ConnectionSettings& connection_settings();
void set_connection_settings(ConnectionSettings settings);

//! The home directory: HOME, else the account's.
std::filesystem::path home_directory();

//! `name` in the system's program folders (command::helper_program), never
//! on the worker's PATH, where a folder someone else can write would choose
//! the program; none when it is not there.
std::optional<std::filesystem::path> find_cli(std::string_view name);

//! find_cli("kubectl"), else the bare name "kubectl".
std::string find_kubectl();

using Environment = std::vector<std::pair<std::string, std::string>>;

//! Runs `argv` (program first, no shell) with `environment` on top of the
//! worker's, in its own process group killed at `timeout`.
Result<command::RunOutcome> run_program(std::vector<std::string> argv, std::chrono::seconds timeout,
                                        Environment environment = {});

//! The trimmed text, or `fallback` when that is empty.
std::string trimmed_or(std::string_view text, std::string_view fallback);

//! The first `count` characters (code points) of `text`.
std::string first_characters(std::string_view text, std::size_t count);

//! Why `value` may not be passed as the name of a context, project,
//! subscription or id: empty, longer than 253 characters, starting with "-",
//! or holding a character outside `allowed` besides letters and digits (a
//! control character is never allowed). None when it may.
std::optional<std::string> name_refusal(std::string_view what, std::string_view value, std::string_view allowed);

}  // namespace morvane::worker::connections
