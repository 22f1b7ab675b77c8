// The kinds of every family named in families.list, in the list's order.
#pragma once

#include <span>
#include <vector>

#include "core/framework/family_kinds.h"

namespace morvane::toolkit {

const std::vector<FamilyKind>& built_family_kinds();

//! The built kinds in the fixed `order`, then those the order leaves out, in
//! the list's order.
std::vector<const FamilyKind*> built_family_kinds_in(std::span<const Source> order);

}  // namespace morvane::toolkit
