// How a connector's credentials are named on each side: the interface's forms
// use camelCase keys (`apiKey`), the credentials file holds the worker's
// snake_case names (`grafana_api_key`). Each connector family's descriptor
// pairs them, and the table here, built from the descriptors, converts in
// both directions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace shell::credentials {

using morvane::Json;
using morvane::OrderedJson;

//! The ids of the connectors whose keys the table converts.
std::vector<std::string_view> connector_ids();

//! The file entry for connector `id` from the interface's credential object
//! `form`: `type`, the connector's keys under the worker's names (a missing
//! or non-text value takes the key's default; the PostgreSQL port becomes an
//! integer) and the common keys the form holds, copied as they are.
//! std::nullopt when `id` is not a connector the table knows.
std::optional<OrderedJson> entry_from_form(std::string_view id, const Json& form);

//! The interface's credential object for the file entry `entry` of `id`:
//! every form key of the connector (a non-text file value gives the default or
//! ""), only `type` for Kubernetes, and the common keys the entry holds. For
//! an unknown id, the common keys alone. A non-mapping entry reads as empty.
Json form_from_entry(std::string_view id, const OrderedJson& entry);

//! A PostgreSQL port from the form's text: a signed 32-bit decimal (optional
//! "+" or "-", then digits only); anything else gives 5432.
int32_t postgres_port(const Json& value);

}  // namespace shell::credentials
