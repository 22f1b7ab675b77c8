// Asset rows of `connector_assets` into search documents: which connector
// and asset kinds become which documents, and the names, descriptions,
// query texts and details each carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "worker/json_encoding.h"
#include "worker/search/engine.h"

namespace morvane::worker::search {

//! The documents of one asset row (every column, `metadata` parsed into an
//! object). A kind's transform that fails falls back to the generic
//! document; a Grafana dashboard without content yields none.
std::vector<EngineDocument> transform_asset(const OrderedJson& row);

//! JSON text as the index stores it: ", " and ": " between items and keys,
//! every character outside ASCII as \uXXXX (surrogate pairs above U+FFFF).
std::string json_text(const OrderedJson& value);

//! Service names in a text: `service`, `job`, `app` or `namespace`, then "="
//! or ":", an optional quote, and a run of letters, digits, "_" and "-";
//! distinct, at most 10, in order of appearance.
std::vector<std::string> extract_service_names(std::string_view text);

//! Metric names of a query: identifiers before "{" or "(", and identifiers
//! of 3 or more characters that do not begin with an operator's or
//! function's word; distinct, at most 20.
std::vector<std::string> extract_metric_names(std::string_view query);

}  // namespace morvane::worker::search
