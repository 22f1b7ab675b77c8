/*
 * Registers the Documentation source, pairing it with a manager factory and an empty third entry.
 */
#include "core/framework/family_kinds.h"

#include "families/documentation/documentation_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> documentation_kinds() {
  return {{Source::DOCUMENTATION, make_manager<DocumentationSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
