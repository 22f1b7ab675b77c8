// The code host's answers may lack any member or hold it with another type
// than documented: they are read with the shared readers.
#pragma once

#include "core/utils/answer_members.h"

namespace morvane::toolkit::github {

using answer_members::member;
using answer_members::text_of;

}  // namespace morvane::toolkit::github
