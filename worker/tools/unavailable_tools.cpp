/*
 * Builds registries in which every named entry answers the same failure naming the family's label,
 * without running anything.
 */
#include "worker/tools/unavailable_tools.h"

#include <string>


namespace morvane::worker::tools {

namespace {

Json failure(std::string_view error) {
  Json result;
  result["success"] = false;
  result["error"] = error;
  return result;
}

}  // namespace

ToolRegistry unavailable_family_registry(ConnectorFamily family, std::initializer_list<std::string_view> names) {
  const std::string error = std::string(family_label(family)) + " tools are not available in this build";
  ToolRegistry registry;
  for (auto name : names) {
    // `error` is captured by copy, so each entry keeps its own message after this function
    // returns.
    registry.push_back({std::string(name), [error](const Json&) { return failure(error); }});
  }
  return registry;
}

}  // namespace morvane::worker::tools
