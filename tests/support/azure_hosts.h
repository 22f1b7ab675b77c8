// Azure's three fixed hosts, for tests that reach a fake at them through
// FixedHostVendor (the sign-in, Resource Manager and Log Analytics hosts).
#pragma once

#include <string>
#include <vector>

namespace morvane::testing {

inline std::vector<std::string> azure_hosts() {
  return {"login.microsoftonline.com", "management.azure.com", "api.loganalytics.io"};
}

}  // namespace morvane::testing
