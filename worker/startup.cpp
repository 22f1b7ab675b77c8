#include "worker/startup.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "worker/credentials/credentials_loader.h"
#include "worker/logging.h"

namespace morvane::worker {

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
