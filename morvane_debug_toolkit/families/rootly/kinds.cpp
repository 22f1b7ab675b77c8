/*
 * Registers the incident tracker family: its source, and a factory for its source manager.
 */
#include "core/framework/family_kinds.h"

#include "families/rootly/rootly_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> rootly_kinds() { return {{Source::ROOTLY, make_manager<RootlySourceManager>, {}}}; }

}  // namespace morvane::toolkit::families
