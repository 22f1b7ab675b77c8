/*
 * Registers the Metabase family: its source, its manager's maker and no metadata extractor.
 */
#include "core/framework/family_kinds.h"

#include "families/metabase/metabase_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> metabase_kinds() {
  return {{Source::METABASE, make_manager<MetabaseSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
