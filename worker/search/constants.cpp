/*
 * Decides whether a raw 64-bit number names a connector or asset kind the index accepts, and which
 * platform name a connector kind is indexed under. Each check first confirms the number fits an
 * int, so the cast before the protobuf validity call cannot wrap a large number onto a valid
 * member. Asset kinds then drop two inclusive ranges of otherwise valid members.
 * get_platform_for_connector validates first, then scans kConnectorToPlatform.
 */
#include "worker/search/constants.h"

#include <limits>

namespace morvane::worker::search {

namespace {

bool fits_int(std::int64_t number) {
  return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
}

}  // namespace

// METABASE is a valid Source member yet is refused here.
bool is_connector_type(std::int64_t number) {
  return fits_int(number) && core::protos::Source_IsValid(static_cast<int>(number)) &&
         number != core::protos::METABASE;
}

bool is_model_type(std::int64_t number) {
  if (!fits_int(number) || !core::protos::SourceModelType_IsValid(static_cast<int>(number))) return false;
  // Both ranges are inclusive: either end is refused as well as every number between.
  const bool eks_kind = number >= core::protos::EKS_NAMESPACE && number <= core::protos::EKS_STATEFULSET;
  const bool gcp_inventory = number >= core::protos::GCP_COMPUTE_INSTANCE && number <= core::protos::GCP_LOG_METRIC;
  return !eks_kind && !gcp_inventory;
}

std::optional<std::string_view> model_type_name(std::int64_t number) {
  if (!is_model_type(number)) return std::nullopt;
  return std::string_view(core::protos::SourceModelType_Name(static_cast<ModelType>(number)));
}

std::string_view get_platform_for_connector(std::int64_t connector_type) {
  if (!is_connector_type(connector_type)) return "unknown";
  // A linear scan over the table; a valid connector with no entry falls through to "unknown".
  for (const auto& [type, platform] : kConnectorToPlatform) {
    if (type == connector_type) return platform;
  }
  return "unknown";
}

}  // namespace morvane::worker::search
