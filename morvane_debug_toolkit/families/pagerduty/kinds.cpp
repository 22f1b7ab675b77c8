#include "core/framework/family_kinds.h"

#include "families/pagerduty/pagerduty_source_manager.h"

namespace morvane::toolkit::families {

// The extractor is built by its callers: no kind selects it.
std::vector<FamilyKind> pagerduty_kinds() { return {{Source::PAGER_DUTY, make_manager<PagerDutySourceManager>, {}}}; }

}  // namespace morvane::toolkit::families
