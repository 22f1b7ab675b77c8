#include "core/registry/built_families.h"

namespace morvane::toolkit {

namespace families {
#define MORVANE_FAMILY(name) std::vector<FamilyKind> name##_kinds();
#include "families_list.inc"
#undef MORVANE_FAMILY
}  // namespace families

const std::vector<FamilyKind>& built_family_kinds() {
  static const std::vector<FamilyKind> kinds = [] {
    std::vector<FamilyKind> all;
    auto add = [&all](std::vector<FamilyKind> kinds) {
      for (auto& kind : kinds) all.push_back(std::move(kind));
    };
#define MORVANE_FAMILY(name) add(families::name##_kinds());
#include "families_list.inc"
#undef MORVANE_FAMILY
    return all;
  }();
  return kinds;
}

const FamilyKind* built_family_kind(Source source) {
  for (const auto& kind : built_family_kinds()) {
    if (kind.source == source) return &kind;
  }
  return nullptr;
}

}  // namespace morvane::toolkit
