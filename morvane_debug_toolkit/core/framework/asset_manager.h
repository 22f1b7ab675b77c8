// The abstract base of the source asset managers, which turn stored assets
// into the options and values that task forms offer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/protos/base.pb.h"
#include "core/protos/connectors/connector.pb.h"

namespace morvane::toolkit {

class SourceAssetManager {
 public:
  virtual ~SourceAssetManager() = default;

  std::optional<core::protos::Source> source;
  //! Asset kind to its named operations; empty in the base.
  std::map<core::protos::SourceModelType, std::map<std::string, std::function<Json(const Json&)>>>
      asset_type_callable_map;

  //! The options a task form offers for the assets of a kind.
  virtual Json get_asset_options(core::protos::SourceModelType model_type, const Json& raw_data) const = 0;
  //! The assets matching `filters`, as an account asset collection.
  virtual Json get_asset_values(const core::protos::connectors::Connector& connector, const Json& filters,
                                core::protos::SourceModelType model_type, const Json& raw_data) const = 0;
  const auto& get_asset_type_callable_map() const { return asset_type_callable_map; }
};

}  // namespace morvane::toolkit
