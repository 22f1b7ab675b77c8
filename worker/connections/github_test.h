// The GitHub connection test: the token's user, then the organisation, on the
// GitHub REST API through the shared HTTP client.
#pragma once

#include <string>

#include "worker/json_encoding.h"

namespace morvane::worker::connections {

//! {connected true, username, org} or {connected false, error}. An
//! organisation that breaks GitHub's name rule (letters, digits, "-") is
//! refused before any request. Both requests share one deadline; when the
//! token's user could not be read the error says that the organisation was
//! not checked.
OrderedJson test_github_with_org(const std::string& token, const std::string& org);

}  // namespace morvane::worker::connections
