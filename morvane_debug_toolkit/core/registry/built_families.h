// The kinds of every family named in families.list, in the list's order.
#pragma once

#include <vector>

#include "core/framework/family_kinds.h"

namespace morvane::toolkit {

const std::vector<FamilyKind>& built_family_kinds();

//! The built family kind `source`, or null.
const FamilyKind* built_family_kind(Source source);

}  // namespace morvane::toolkit
