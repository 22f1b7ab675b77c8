/*
 * Registers the MS Teams family: its source, a MSTeamsSourceManager factory and no metadata
 * extractor.
 */
#include "core/framework/family_kinds.h"

#include "families/ms_teams/ms_teams_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> ms_teams_kinds() {
  return {{Source::MS_TEAMS, make_manager<MSTeamsSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
