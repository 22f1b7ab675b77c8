#include "worker/startup.h"

#include <fmt/format.h>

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
  if (secret_key != nullptr && *secret_key != '\0') settings.secret_key = secret_key;
  return settings;
}

void connect_toolkit_log(Logger& log) {
  toolkit::set_protobuf_log_sink([&log](std::string_view level, std::string_view message) {
    const LogLevel log_level = level == "INFO"      ? LogLevel::info
                               : level == "WARNING" ? LogLevel::warning
                                                    : LogLevel::error;
    log.log(log_level, "Protocol Buffers: " + std::string(message));
  });
  toolkit::set_toolkit_log_sink([&log](LogLevel level, std::string_view line) { log.log(level, line); });
  http::set_log_sink([&log](std::string_view line) {
    log.log(line.starts_with("http: warning") ? LogLevel::warning : LogLevel::info, line);
  });
}

void redact_worker_log(WorkerContext& context) {
  // The redactor of the credentials seen last; made again when a reload
  // swapped them.
  struct Current {
    std::mutex mutex;
    std::shared_ptr<const OrderedJson> credentials;
    std::shared_ptr<const TextRedactor> redactor;
  };
  auto current = std::make_shared<Current>();
  context.log.set_filter(std::make_shared<const Logger::Filter>([&context, current](std::string& message) {
    std::shared_ptr<const TextRedactor> redactor;
    {
      std::lock_guard lock(current->mutex);
      auto credentials = context.credentials.get();
      if (current->redactor == nullptr || credentials != current->credentials) {
        SavedSecrets secrets;
        if (credentials != nullptr) secrets.add_credentials(*credentials);
        secrets.add_environment();
        current->redactor = std::make_shared<const TextRedactor>(secrets);
        current->credentials = std::move(credentials);
      }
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
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  context.log.info("📍 Worker executable: " + (error ? std::string("unknown") : executable.string()));
  const auto working_directory = std::filesystem::current_path(error);
  context.log.info("📂 Working directory: " + (error ? std::string("unknown") : working_directory.string()));

  const auto credentials = context.credentials.get();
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
