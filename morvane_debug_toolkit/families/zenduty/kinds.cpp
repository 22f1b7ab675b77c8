/*
 * Lists the Zenduty family's single kind: its source paired with a manager factory.
 */
#include "core/framework/family_kinds.h"

#include "families/zenduty/zenduty_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> zenduty_kinds() { return {{Source::ZENDUTY, make_manager<ZendutySourceManager>, {}}}; }

}  // namespace morvane::toolkit::families
