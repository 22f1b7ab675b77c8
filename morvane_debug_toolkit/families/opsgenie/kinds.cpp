#include "core/framework/family_kinds.h"

#include "families/opsgenie/opsgenie_source_manager.h"

namespace morvane::toolkit::families {

// The extractor is built by its callers: no kind selects it.
std::vector<FamilyKind> opsgenie_kinds() { return {{Source::OPS_GENIE, make_manager<OpsGenieSourceManager>, {}}}; }

}  // namespace morvane::toolkit::families
