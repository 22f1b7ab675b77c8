// The indexer: reads the active rows of `connector_assets` from assets.db,
// turns them into search documents and writes them into the asset index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/result.h"
#include "worker/json_encoding.h"
#include "worker/search/index_store.h"

namespace morvane::worker::search {

inline constexpr const char* kAssetsDbName = "assets.db";

//! Active rows (`is_active` = 1 when `active_only`), of one connector type
//! when given, newest update first, handed to `take` one at a time as they
//! are read; texts that are not UTF-8 repaired, then `metadata` parsed ({}
//! when it is not a JSON object). A missing file is no rows; a database
//! error is an error.
Result<void> for_each_connector_asset(const std::filesystem::path& db_path, std::optional<std::int64_t> connector_type,
                                      bool active_only, const std::function<void(OrderedJson&&)>& take);

//! The same rows, all at once.
Result<std::vector<OrderedJson>> fetch_connector_assets(const std::filesystem::path& db_path,
                                                 std::optional<std::int64_t> connector_type = std::nullopt,
                                                 bool active_only = true);

//! Indexes the assets (of `connector_types` in that order when given). With
//! `clear_existing` the index is rebuilt from nothing and swapped in whole;
//! without it, documents replace those of the same doc_id. Statistics:
//! total_assets, total_documents, indexed, errors, skipped, by_platform,
//! by_doc_type, and `error` when the run failed (the index is then as it
//! was). Runs on one store follow one another.
OrderedJson index_connector_assets(IndexStore& store, const std::filesystem::path& db_path,
                            const std::optional<std::vector<std::int64_t>>& connector_types, bool clear_existing);

//! Whether an indexing run's statistics tell of a whole run: no document in
//! error or refused, and no `error`.
bool indexing_succeeded(const OrderedJson& stats);

//! Active rows per platform (the counts of connector types of one platform
//! summed).
Result<OrderedJson> get_connector_asset_counts(const std::filesystem::path& db_path);

}  // namespace morvane::worker::search
