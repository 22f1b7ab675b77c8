/*
 * Lists the one Slack kind: the SLACK source, whose manager `make_manager` builds as a
 * SlackSourceManager.
 */
#include "core/framework/family_kinds.h"

#include "families/slack/slack_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> slack_kinds() {
  return {{Source::SLACK, make_manager<SlackSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
