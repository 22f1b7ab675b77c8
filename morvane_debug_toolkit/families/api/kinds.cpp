/*
 * Registers the Source::API kind with a factory that makes an ApiSourceManager, leaving its third
 * field empty.
 */
#include "core/framework/family_kinds.h"

#include "families/api/api_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> api_kinds() {
  return {{Source::API, make_manager<ApiSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
