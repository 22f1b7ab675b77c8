#include "core/framework/family_kinds.h"

#include "families/posthog/posthog_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> posthog_kinds() {
  return {{Source::POSTHOG, make_manager<PosthogSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
