// The standard reason phrases of HTTP statuses, for texts that show a status.
#pragma once

#include <string>
#include <string_view>

namespace morvane::http {

//! "Unauthorized" for 401; empty for a status without a standard phrase.
std::string_view reason_phrase(long status);

//! "401 Unauthorized", or the number alone for a status without a standard phrase.
std::string status_with_reason(long status);

}  // namespace morvane::http
