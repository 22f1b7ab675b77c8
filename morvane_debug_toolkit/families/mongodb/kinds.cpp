#include "core/framework/family_kinds.h"

#include "families/mongodb/mongodb_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> mongodb_kinds() {
  return {{Source::MONGODB, make_manager<MongoDBSourceManager>, {}}};
}

}  // namespace morvane::toolkit::families
