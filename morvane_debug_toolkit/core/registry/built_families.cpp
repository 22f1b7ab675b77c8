/*
 * Gathers the kinds of every family in families_list.inc, which is expanded twice through
 * MORVANE_FAMILY: once to declare each family's name##_kinds() and once to call them in list
 * order.
 */
#include "core/registry/built_families.h"

#include <algorithm>

namespace morvane::toolkit {

namespace families {
#define MORVANE_FAMILY(name) std::vector<FamilyKind> name##_kinds();
#include "families_list.inc"
#undef MORVANE_FAMILY
}  // namespace families

const std::vector<FamilyKind>& built_family_kinds() {
  // Built once, on first use, and never changed afterwards, so the pointers handed out by
  // built_family_kinds_in stay valid.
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

std::vector<const FamilyKind*> built_family_kinds_in(std::span<const Source> order) {
  std::vector<const FamilyKind*> kinds;
  // Each source in order pulls in every kind with that source, and a source with no built kind
  // adds nothing.
  for (const Source source : order) {
    for (const auto& kind : built_family_kinds()) {
      if (kind.source == source) kinds.push_back(&kind);
    }
  }
  for (const auto& kind : built_family_kinds()) {
    if (std::ranges::find(order, kind.source) == order.end()) kinds.push_back(&kind);
  }
  return kinds;
}

}  // namespace morvane::toolkit
