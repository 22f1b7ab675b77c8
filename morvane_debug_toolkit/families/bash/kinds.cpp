/*
 * Registers the Bash family: its source, a factory for BashSourceManager, and a factory for its
 * metadata extractor built from stored credentials.
 */
#include "core/framework/family_kinds.h"

#include "families/bash/bash_metadata_extractor.h"
#include "families/bash/bash_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> bash_kinds() {
  return {{Source::BASH, make_manager<BashSourceManager>,
           [](const std::string& request_id, const std::string& name, const Json& credentials) {
             // The credential texts go in the extractor's order: host, password, PEM, port, then
             // user.
             return std::make_unique<BashSourceMetadataExtractor>(
                 request_id, name, key_text(credentials, "remote_host"), key_text(credentials, "remote_password"),
                 key_text(credentials, "remote_pem"), key_text(credentials, "port"),
                 key_text(credentials, "remote_user"));
           }}};
}

}  // namespace morvane::toolkit::families
