/*
 * Prepares the worker before its request loop: it sets the toolkit's settings from the
 * environment, sends the schema library's, toolkit's and HTTP client's log lines into the worker's
 * Logger, installs a redacting filter on that Logger, loads credentials and logs the start-up
 * state. The sink lambdas hold the Logger by reference, so it must outlive them. Every thread that
 * logs goes through the redaction filter, which shares one mutex-guarded state block and rebuilds
 * its redactor only when the context's credentials pointer changes.
 */
#include "worker/startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/http/client.h"
#include "common/secret_redaction.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"
#include "worker/credentials/credentials_loader.h"
#include "worker/logging.h"

namespace morvane::worker {

toolkit::ToolkitSettings toolkit_settings_from_environment() {
  toolkit::ToolkitSettings settings;
  const char* secret_key = std::getenv("MORVANE_TOOLKIT_SECRET_KEY");
  // An empty value counts as unset, so the default secret key stays.
  if (secret_key != nullptr && *secret_key != '\0') settings.secret_key = secret_key;
  return settings;
}

void connect_toolkit_log(Logger& log) {
  toolkit::set_protobuf_log_sink([&log](std::string_view level, std::string_view message) {
    // Any level other than INFO or WARNING, unknown ones included, is logged as an error.
    const LogLevel log_level = level == "INFO"      ? LogLevel::info
                               : level == "WARNING" ? LogLevel::warning
                                                    : LogLevel::error;
    log.log(log_level, "Protocol Buffers: " + std::string(message));
  });
  toolkit::set_toolkit_log_sink([&log](LogLevel level, std::string_view line) { log.log(level, line); });
  http::set_log_sink([&log](std::string_view line) {
    // HTTP lines carry no level of their own, so only the "http: warning" prefix picks warning;
    // every other line is info.
    log.log(line.starts_with("http: warning") ? LogLevel::warning : LogLevel::info, line);
  });
}

void redact_worker_log(WorkerContext& context) {
  // The redactor of every credentials seen so far; made again when a reload
  // swapped them. Lines are redacted when the gathering writes them, maybe
  // after a reload: the secrets of the credentials a reload replaced stay
  // masked.
  struct Current {
    std::mutex mutex;
    std::shared_ptr<const OrderedJson> credentials;
    std::shared_ptr<const TextRedactor> redactor;
    SavedSecrets seen;
  };
  auto current = std::make_shared<Current>();
  context.log.set_filter(std::make_shared<const Logger::Filter>([&context, current](std::string& message) {
    std::shared_ptr<const TextRedactor> redactor;
    {
      std::lock_guard lock(current->mutex);
      auto credentials = context.credentials.get();
      // A rebuild happens on the first message and whenever the pointer differs from the last one
      // seen. This is a pointer comparison, so a reload that yields equal content still rebuilds.
      if (current->redactor == nullptr || credentials != current->credentials) {
        // Environment secrets are added only once, before the first redactor exists.
        if (current->redactor == nullptr) current->seen.add_environment();
        if (credentials != nullptr) {
          current->seen.add_credentials(*credentials);
          // Reloads of the same file add nothing new.
          auto& values = current->seen.values;
          // Secrets are only ever added here, never removed. Sorting and dropping duplicates keeps
          // repeated reloads from growing `seen`.
          std::sort(values.begin(), values.end());
          values.erase(std::unique(values.begin(), values.end()), values.end());
          auto& pairs = current->seen.pairs;
          std::sort(pairs.begin(), pairs.end());
          pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        }
        current->redactor = std::make_shared<const TextRedactor>(current->seen);
        // Null credentials are stored too, so later messages that also see null do not rebuild
        // again.
        current->credentials = std::move(credentials);
      }
      // The shared pointer is copied under the lock and used after it. A slow redact then blocks
      // no other thread, and a concurrent rebuild cannot free the redactor in use.
      redactor = current->redactor;
    }
    redactor->redact(message);
  }));
}

void start_toolkit(Logger& log) {
  toolkit::set_toolkit_settings(toolkit_settings_from_environment());
  connect_toolkit_log(log);
}

void load_startup_credentials(WorkerContext& context) { load_credentials_at_start(context, credentials_path()); }

void announce_start(WorkerContext& context) {
  context.log.info("🚀 Morvane SDK Worker starting...");
  std::error_code error;
  // Reading the link fails where /proc is absent, and "unknown" is logged instead. The error_code
  // overloads clear `error` on success, so reusing it for current_path is sound.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  context.log.info("📍 Worker executable: " + (error ? std::string("unknown") : executable.string()));
  const auto working_directory = std::filesystem::current_path(error);
  context.log.info("📂 Working directory: " + (error ? std::string("unknown") : working_directory.string()));

  const auto credentials = context.credentials.get();
  // The warning covers null credentials, a non-object value and an empty object alike.
  if (credentials != nullptr && credentials->is_object() && !credentials->empty()) {
    std::vector<std::string> sources;
    for (const auto& [key, value] : credentials->items()) sources.push_back(key);
    context.log.info(fmt::format("✅ Direct source managers ready with {} configured sources: {}", sources.size(),
                                 describe_names(sources)));
  } else {
    context.log.warning("⚠️ Credentials not loaded - will return errors for most methods");
  }
}

}  // namespace morvane::worker
