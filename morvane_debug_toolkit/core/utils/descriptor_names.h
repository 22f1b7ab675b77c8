// The connector families' descriptors name kinds and key types as the schema
// does ("DATADOG", "DATADOG_API_KEY"); these resolve the names.
#pragma once

#include <optional>
#include <string_view>

#include "core/protos/base.pb.h"

namespace morvane::toolkit {

//! The key type named `name`; std::nullopt for a name the schema lacks.
std::optional<core::protos::SourceKeyType> key_type_named(std::string_view name);
//! The connector kind named `name`; std::nullopt for a name the schema lacks.
std::optional<core::protos::Source> kind_named(std::string_view name);

//! The same for the names of the embedded descriptors, which the tests check
//! one by one: a name the schema lacks ends the process, so no table is
//! built with a hole in it.
core::protos::SourceKeyType described_key_type(std::string_view name);
core::protos::Source described_kind(std::string_view name);

}  // namespace morvane::toolkit
