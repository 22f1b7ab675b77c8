// The worker's copy of the credentials file: read whole at start and again on
// `reload_credentials`, swapped into WorkerContext::credentials in one step
// (readers keep the snapshot they took). The log names the file and the
// connector ids, never a credential value.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! The connector types the worker can use, in this order; the credentials
//! file names the same keys.
inline constexpr std::array<std::string_view, 11> kSupportedSources = {
    "sentry", "datadog", "grafana", "signoz", "kubernetes", "github",
    "elasticsearch", "postgres", "aws", "azure", "gcp"};

//! MORVANE_CREDENTIALS when it is set and not empty, else "credentials.yaml"
//! relative to the working directory.
std::filesystem::path credentials_path();

//! Why a credentials file could not be taken: `cause` for the message,
//! `trace` for the log's "💡 Traceback: " line (the steps that led there).
struct CredentialsLoadError {
  std::string cause;
  std::string trace;
};

//! Reads and parses the file with the safe YAML reader. The top level must
//! be a mapping (an empty file is not one).
struct CredentialsLoad {
  std::shared_ptr<const OrderedJson> credentials;
  std::optional<CredentialsLoadError> error;
};
CredentialsLoad read_credentials_file(const std::filesystem::path& path);

//! At start: loads `path` into the context, or leaves the credentials none
//! and logs why ("⚠️ Credentials file not found: ", "❌ Failed to load
//! credentials: " and "💡 Traceback: "). The worker serves either way.
void load_credentials_at_start(WorkerContext& context, const std::filesystem::path& path);

//! Method `reload_credentials` (no parameters): re-reads the file named by
//! MORVANE_CREDENTIALS. {success: true, message, configured_sources} on
//! success; {success: false, message} when the file is missing or cannot be
//! loaded, and the earlier copy stays.
OrderedJson reload_credentials_method(WorkerContext& context, const OrderedJson& params);

//! Method `get_sources` (no parameters): {supported: the eleven connector
//! ids, configured: the loaded entry ids in file order}. Fails with
//! "Credentials not loaded - check credentials file" when none are loaded.
OrderedJson get_sources_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker
