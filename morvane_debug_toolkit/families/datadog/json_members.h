// Datadog's answers are read member by member with the shared readers.
#pragma once

#include "core/utils/answer_members.h"

namespace morvane::toolkit::datadog {

using answer_members::array_member;
using answer_members::member;
using answer_members::text_member;
using answer_members::text_of;

}  // namespace morvane::toolkit::datadog
