/*
 * Reads the credentials YAML into a shared, immutable JSON snapshot and swaps it into the worker
 * context, both at start and through the reload method; get_sources reads whatever snapshot is
 * current. read_credentials_file turns each failure into a cause plus a trace naming the failed
 * step, which callers log or send back, and only connector ids are logged or returned.
 */
#include "worker/credentials/credentials_loader.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "common/storage/read_file.h"
#include "common/storage/yaml_json.h"
#include "worker/logging.h"
#include "worker/method_failure.h"

namespace morvane::worker {
namespace {

namespace fs = std::filesystem;

// For example, a parse failure gives the trace "read_credentials_file(credentials.yaml) -> parse:
// " followed by the cause.
CredentialsLoad failed(const fs::path& path, std::string step, std::string cause) {
  std::string trace = "read_credentials_file(" + path.string() + ") -> " + step + ": " + cause;
  return {nullptr, CredentialsLoadError{std::move(cause), std::move(trace)}};
}

// An error while checking, such as a denied permission, counts as a missing file.
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Top-level keys in file order, for the log line.
std::vector<std::string> entry_ids(const OrderedJson& credentials) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : credentials.items()) ids.push_back(id);
  return ids;
}

OrderedJson id_list(const OrderedJson& credentials) {
  OrderedJson ids = OrderedJson::array();
  for (const auto& [id, entry] : credentials.items()) ids.push_back(id);
  return ids;
}

}  // namespace

fs::path credentials_path() {
  const char* configured = std::getenv("MORVANE_CREDENTIALS");
  if (configured != nullptr && *configured != '\0') return configured;
  return "credentials.yaml";
}

CredentialsLoad read_credentials_file(const fs::path& path) {
  auto content = storage::read_file(path);
  if (!content) return failed(path, "read", content.error());
  auto parsed = storage::parse_yaml(*content);
  if (!parsed) return failed(path, "parse", parsed.error());
  // An empty document or a top-level list is rejected here, so every stored snapshot is an object.
  if (!parsed->is_object()) {
    return failed(path, "list configured sources",
                  std::string("the file holds ") + json_type_phrase(*parsed) + ", not a mapping of connector ids");
  }
  return {std::make_shared<const OrderedJson>(std::move(*parsed)), std::nullopt};
}

void load_credentials_at_start(WorkerContext& context, const fs::path& path) {
  if (!file_exists(path)) {
    context.credentials.set(nullptr);
    context.log.warning("⚠️ Credentials file not found: " + path.string());
    return;
  }
  CredentialsLoad load = read_credentials_file(path);
  if (load.error) {
    context.credentials.set(nullptr);
    context.log.error("❌ Failed to load credentials: " + load.error->cause);
    context.log.error("💡 Traceback: load_credentials_at_start -> " + load.error->trace);
    return;
  }
  context.credentials.set(load.credentials);
  context.log.info("✅ Credentials loaded from " + path.string());
  context.log.info("📋 Configured sources: " + describe_names(entry_ids(*load.credentials)));
}

OrderedJson reload_credentials_method(WorkerContext& context, const OrderedJson&) {
  const fs::path path = credentials_path();
  OrderedJson reply = OrderedJson::object();
  // On any failure the reply reports it and the earlier snapshot stays in place.
  if (!file_exists(path)) {
    reply["success"] = false;
    reply["message"] = "Credentials file not found: " + path.string();
    return reply;
  }
  CredentialsLoad load = read_credentials_file(path);
  if (load.error) {
    context.log.error("❌ Failed to reload credentials: " + load.error->cause);
    reply["success"] = false;
    reply["message"] = "Failed to reload credentials: " + load.error->cause;
    return reply;
  }
  // The log forms its lines when it writes them: its filter sees the
  // credentials being replaced first, so that their secrets stay masked in
  // lines logged before the swap and written after it.
  LogRecord seen_before{LogLevel::info, 0, 0, {}};
  (void)context.log.form_line(seen_before);
  // Readers that already took the old pointer keep using it; only later get() calls see the new
  // snapshot.
  context.credentials.set(load.credentials);
  context.log.info("✅ Credentials reloaded from " + path.string());
  context.log.info("📋 Configured sources: " + describe_names(entry_ids(*load.credentials)));
  reply["success"] = true;
  reply["message"] = "Credentials reloaded from " + path.string();
  reply["configured_sources"] = id_list(*load.credentials);
  return reply;
}

OrderedJson get_sources_method(WorkerContext& context, const OrderedJson&) {
  const auto credentials = context.credentials.get();
  // An empty mapping counts as not loaded here, while sdk_status reports it as loaded.
  if (credentials == nullptr || !credentials->is_object() || credentials->empty()) {
    throw MethodFailure("Credentials not loaded - check credentials file");
  }
  OrderedJson supported = OrderedJson::array();
  for (auto source : kSupportedSources) supported.push_back(source);
  OrderedJson reply = OrderedJson::object();
  reply["supported"] = std::move(supported);
  reply["configured"] = id_list(*credentials);
  return reply;
}

}  // namespace morvane::worker
