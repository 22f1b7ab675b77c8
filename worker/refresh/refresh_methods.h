// The worker methods of the asset index: the two refreshes run a connector's
// metadata extractor and answer every asset it collected, grouped by model
// type, for the interface to store; the index methods rebuild the full-text
// index from the stored assets and report its counts. Progress goes to the
// worker log only.
#pragma once

#include <string>

#include "worker/json_encoding.h"
#include "worker/logging.h"
#include "worker/refresh/extraction_plans.h"
#include "worker/worker_context.h"

namespace morvane::worker::refresh {

//! {success, source, request_id, total_count, assets_summary,
//! assets_by_model_type, errors}: model types as decimal text in the order
//! the extractor first stored them; `errors` lists {step, error} of every
//! failure of the walk; `success` is false only when nothing was collected
//! and something failed.
OrderedJson refresh_connector_index_method(WorkerContext& context, const OrderedJson& params);
//! The same for `connector_type` (lower-cased), with the individual
//! refresh's extractors for the clouds.
OrderedJson refresh_individual_connector_index_method(WorkerContext& context, const OrderedJson& params);
//! Runs `plan`'s steps and answers the refresh result. A single call's
//! failure is let through (the refresh then fails).
OrderedJson run_refresh(Logger& log, RefreshKind kind, const std::string& source, const std::string& request_id,
                 Plan& plan);
//! {success, ...the indexer's statistics}; `clear_existing` false when absent.
OrderedJson index_connector_assets_method(WorkerContext& context, const OrderedJson& params);
//! {success, ...the index statistics}; never fails the request.
OrderedJson get_index_stats_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker::refresh
