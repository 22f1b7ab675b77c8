/*
 * Registers VictoriaLogs as one family kind: the VICTORIA_LOGS source, paired with a factory for
 * its source manager and a factory that builds its metadata extractor from request id, name and
 * credentials.
 */
#include "core/framework/family_kinds.h"

#include "families/victoria_logs/victoria_logs_metadata_extractor.h"
#include "families/victoria_logs/victoria_logs_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> victoria_logs_kinds() {
  return {
      {Source::VICTORIA_LOGS, make_manager<VictoriaLogsSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         return std::make_unique<VictoriaLogsSourceMetadataExtractor>(request_id, name, credentials);
       }},
  };
}

}  // namespace morvane::toolkit::families
