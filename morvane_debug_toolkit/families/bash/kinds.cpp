#include "core/framework/family_kinds.h"

#include "families/bash/bash_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> bash_kinds() {
  return {{Source::BASH, make_manager<BashSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
