/*
 * Implements the refresh and index worker methods. A refresh checks the loaded credentials and
 * picks the source's entry. It asks make_plan for a Plan, walks the plan's steps according to its
 * mode, and builds the reply from the extractor's collected assets and from its failures, merged
 * with those that guarded steps raised. Any exception from planning or from an unguarded step is
 * logged and rethrown as MethodFailure, with a prefix that depends on the refresh kind. The index
 * methods resolve the app data directory and work on the index store inside it; a statistics
 * failure is answered as a failed result instead of being thrown.
 */
#include "worker/refresh/refresh_methods.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/data_dir.h"
#include "common/text.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"
#include "worker/method_failure.h"
#include "worker/params_reader.h"
#include "worker/refresh/extraction_plans.h"
#include "worker/search/index_store.h"
#include "worker/search/indexer.h"

namespace morvane::worker::refresh {
namespace {

using toolkit::ExtractionFailure;

//! The texts that tell the two refreshes apart.
struct RefreshTexts {
  const char* request_prefix;
  const char* starting;
  const char* completed;
  const char* failed;
};

// The starting text takes the source and request id, and the completed text takes the source.
// Because the set is chosen at run time, they are formatted through fmt::runtime.
constexpr RefreshTexts kFullTexts{"refresh-index-", "🔄 Starting asset refresh for {} with request_id: {}",
                                  "✅ Asset refresh completed for {}", "Index refresh failed: "};
constexpr RefreshTexts kIndividualTexts{
    "refresh-individual-", "🔄 Starting individual asset refresh for {} with request_id: {}",
    "✅ Individual asset refresh completed for {}", "Individual index refresh failed: "};

//! A failure that a guarded step raised, and how many failures the extractor
//! had recorded by then: errors are listed in the order they happened.
struct RaisedFailure {
  // This is the size of the extractor's failures() when the step raised; error_list uses it to
  // place the raised failure among the recorded ones.
  size_t recorded_before;
  ExtractionFailure failure;
};

struct Walk {
  //! What the steps returned, counted for the log.
  size_t returned = 0;
  std::vector<RaisedFailure> raised;
};

// The returned count is added even when a step finds nothing, but an empty result logs no "Found"
// line. Any std::exception is caught, so the walk goes on to the next step.
void run_guarded(Logger& log, Plan& plan, const Step& step, Walk& walk) {
  try {
    const CollectedModels found = step.run(*plan.extractor);
    walk.returned += found.size();
    if (found.empty()) return;
    log.info(step.counted ? fmt::format("✅ Found {} {}", found.size(), step.noun)
                          : fmt::format("✅ Found {} data", step.noun));
  } catch (const std::exception& error) {
    const std::string text = fmt::format("Error extracting {}: {}", step.error_noun, error.what());
    log.error("❌ " + text);
    // The listed error is the log text without its emoji, and its step is the method name, for
    // example {"extract_alarms", "Error extracting alarms: ..."}.
    walk.raised.push_back({plan.extractor->failures().size(), {step.method, text}});
  }
}

Walk walk(Logger& log, Plan& plan) {
  Walk walked;
  switch (plan.mode) {
    case StepMode::numbered: {
      const size_t count = plan.steps.size();
      for (size_t step_idx = 0; step_idx < count; ++step_idx) {
        const Step& step = plan.steps[step_idx];
        // The steps are numbered from 1; for example, the second of 16 Azure steps logs "🔍 [2/16]
        // Fetching workspaces...".
        log.info(fmt::format("🔍 [{}/{}] Fetching {}...", step_idx + 1, count, step.fetching));
        run_guarded(log, plan, step, walked);
      }
      // The total counts what the steps returned, not the assets the extractor stored, which
      // refresh_result counts separately.
      log.info(fmt::format("✅ {} extraction complete: {} total assets found", plan.vendor, walked.returned));
      break;
    }
    case StepMode::announced:
      log.info(fmt::format("🔍 Extracting {} resources...", plan.vendor));
      for (const Step& step : plan.steps) run_guarded(log, plan, step, walked);
      break;
    case StepMode::single:
      // Not guarded: a failure here fails the refresh.
      for (const Step& step : plan.steps) walked.returned += step.run(*plan.extractor).size();
      break;
  }
  return walked;
}

//! The recorded and the raised failures, in the order they happened.
OrderedJson error_list(const std::vector<ExtractionFailure>& recorded, const std::vector<RaisedFailure>& raised) {
  OrderedJson errors = OrderedJson::array();
  const auto add = [&](const ExtractionFailure& failure) {
    errors.push_back(OrderedJson{{"step", failure.step}, {"error", failure.error}});
  };
  size_t raised_idx = 0;
  // The loop runs recorded.size()+1 times so that failures raised after the last recorded one are
  // still added. For example, recorded [r0, r1] and a raised x with recorded_before 1 give r0, x,
  // r1; with recorded_before 2, x comes after r1. Raised failures with equal positions keep the
  // order they happened.
  for (size_t recorded_idx = 0; recorded_idx <= recorded.size(); ++recorded_idx) {
    while (raised_idx < raised.size() && raised[raised_idx].recorded_before <= recorded_idx) {
      add(raised[raised_idx++].failure);
    }
    if (recorded_idx < recorded.size()) add(recorded[recorded_idx]);
  }
  return errors;
}

const RefreshTexts& texts_of(RefreshKind kind) { return kind == RefreshKind::full ? kFullTexts : kIndividualTexts; }

OrderedJson refresh_result(Logger& log, const RefreshTexts& texts, const std::string& source, const std::string& request_id,
                    const Plan& plan, const Walk& walked) {
  const SourceMetadataExtractor& extractor = *plan.extractor;
  log.info(fmt::format(fmt::runtime(texts.completed), source));
  log.info(fmt::format("📊 Collected {} items", walked.returned));
  OrderedJson summary = OrderedJson::object();
  OrderedJson by_model_type = OrderedJson::object();
  size_t total = 0;
  // Model types are walked in the extractor's collection_order, and each is looked up in the
  // collected assets with at().
  const auto& collected = extractor.get_collected_assets();
  for (const auto model_type : extractor.collection_order()) {
    const auto& models = collected.at(model_type);
    OrderedJson assets = OrderedJson::array();
    for (const auto& [uid, metadata] : models.items()) assets.push_back(OrderedJson{{"uid", uid}, {"metadata", metadata}});
    // The key is the model type's integer as decimal text, for example "3", and is shared by the
    // summary and the asset groups.
    const std::string key = std::to_string(static_cast<int>(model_type));
    log.info(fmt::format("📦 Model type {}: {} assets", key, assets.size()));
    total += assets.size();
    summary[key] = assets.size();
    by_model_type[key] = std::move(assets);
  }
  // The extractor's own failures are merged with the ones that guarded steps caught.
  OrderedJson errors = error_list(extractor.failures(), walked.raised);
  // A walk that gathered nothing and met failures did not refresh: the
  // interface tells the first error rather than an empty success.
  const bool success = total > 0 || errors.empty();
  return OrderedJson{{"success", success},        {"source", source},
              {"request_id", request_id},  {"total_count", total},
              {"assets_summary", summary}, {"assets_by_model_type", std::move(by_model_type)},
              {"errors", std::move(errors)}};
}

//! The loaded credentials, failing when there are none.
std::shared_ptr<const OrderedJson> loaded_credentials(WorkerContext& context) {
  auto credentials = context.credentials.get();
  // Missing credentials, credentials that are not an object, and an empty object all fail the same
  // way.
  if (!credentials || !credentials->is_object() || credentials->empty()) {
    throw MethodFailure("Credentials not loaded");
  }
  return credentials;
}

//! The source's entry; Kubernetes may go without one.
OrderedJson source_entry(const OrderedJson& credentials, const std::string& source) {
  const auto found = credentials.find(source);
  if (found != credentials.end()) return *found;
  // Only Kubernetes may lack an entry; it gets null, which its plan never reads.
  if (source == "kubernetes") return nullptr;
  throw MethodFailure(fmt::format("Source '{}' not configured in credentials", source));
}

OrderedJson refresh(WorkerContext& context, RefreshKind kind, const std::string& source, const OrderedJson& entry) {
  const RefreshTexts& texts = texts_of(kind);
  Logger& log = context.log;
  // The id is the kind's prefix plus the first 8 characters of a new UUID text, for example
  // "refresh-index-" followed by 8 characters.
  const std::string request_id = texts.request_prefix + new_uuid_text().substr(0, 8);
  log.info(fmt::format(fmt::runtime(texts.starting), source, request_id));
  try {
    auto plan = make_plan(log, kind, source, entry, request_id);
    // A missing plan is thrown as well, so it gets the same log line and MethodFailure prefix as
    // any other refresh failure.
    if (!plan) throw std::runtime_error("Metadata extractor not implemented for source: " + source);
    return run_refresh(log, kind, source, request_id, *plan);
  } catch (const std::exception& error) {
    log.error(fmt::format("❌ Failed to refresh index for {}: {}", source, error.what()));
    throw MethodFailure(texts.failed + std::string(error.what()));
  }
}

// Shaped like the index statistics, with zero documents and empty groupings, so a reader of the
// reply finds the same members on failure.
OrderedJson failed_stats(const std::string& error) {
  return OrderedJson{{"success", false},
              {"error", error},
              {"total_documents", 0},
              {"by_platform", OrderedJson::object()},
              {"by_doc_type", OrderedJson::object()}};
}

//! {success, ...members of `stats`}.
OrderedJson with_success(bool success, const OrderedJson& stats) {
  // "success" comes first. A "success" member inside `stats` is skipped, so the value passed in
  // always decides it.
  OrderedJson result{{"success", success}};
  for (const auto& [key, value] : stats.items()) {
    if (key != "success") result[key] = value;
  }
  return result;
}

}  // namespace

OrderedJson run_refresh(Logger& log, RefreshKind kind, const std::string& source, const std::string& request_id,
                 Plan& plan) {
  const Walk walked = walk(log, plan);
  return refresh_result(log, texts_of(kind), source, request_id, plan, walked);
}

OrderedJson refresh_connector_index_method(WorkerContext& context, const OrderedJson& params) {
  const auto credentials = loaded_credentials(context);
  // The source defaults to "sentry" when absent. When the reader gives no text, "None" is used,
  // which source_entry rejects unless the credentials hold an entry by that name.
  const std::string source = ParamsReader(params).text("source", "sentry").value_or("None");
  const OrderedJson entry = source_entry(*credentials, source);
  return refresh(context, RefreshKind::full, source, entry);
}

OrderedJson refresh_individual_connector_index_method(WorkerContext& context, const OrderedJson& params) {
  const auto credentials = loaded_credentials(context);
  // Lower-casing makes both make_plan's matches and the credentials lookup use the lower-case
  // name, so an entry stored under another case is not found.
  const std::string source =
      ascii_lower(ParamsReader(params).required_text("connector_type", "connector_type parameter is required"));
  context.log.info("🔄 Individual refresh requested for connector: " + source);
  const OrderedJson entry = source_entry(*credentials, source);
  return refresh(context, RefreshKind::individual, source, entry);
}

OrderedJson index_connector_assets_method(WorkerContext& context, const OrderedJson& params) {
  // clear_existing is false both when the member is absent and when the reader gives no boolean.
  const bool clear_existing = ParamsReader(params).boolean("clear_existing", false).value_or(false);
  Logger& log = context.log;
  log.info(fmt::format("📚 Indexing connector assets (clear_existing={})...", clear_existing ? "True" : "False"));
  try {
    auto dir = resolve_app_data_dir();
    if (!dir) throw std::runtime_error(dir.error());
    // The index store lives under the app data directory, and the indexer reads the assets
    // database kept in the same directory.
    auto& store = search::index_store_at(*dir / search::kIndexDirName);
    const OrderedJson stats =
        search::index_connector_assets(store, *dir / search::kAssetsDbName, std::nullopt, clear_existing);
    // The indexed count is logged as its JSON text, and as 0 when the statistics have no "indexed"
    // member.
    log.info(fmt::format("✅ Indexed {} documents", stats.value("indexed", OrderedJson(0)).dump()));
    return with_success(search::indexing_succeeded(stats), stats);
  } catch (const std::exception& error) {
    log.error(std::string("❌ Failed to index connector assets: ") + error.what());
    throw MethodFailure(std::string("Failed to index connector assets: ") + error.what());
  }
}

OrderedJson get_index_stats_method(WorkerContext& context, const OrderedJson&) {
  Logger& log = context.log;
  log.info("📊 Reading the index statistics...");
  try {
    auto dir = resolve_app_data_dir();
    if (!dir) throw std::runtime_error(dir.error());
    const OrderedJson stats = search::index_store_at(*dir / search::kIndexDirName).stats();
    log.info("📊 Index has " + stats.value("total_documents", OrderedJson(0)).dump() + " documents");
    return with_success(true, stats);
  } catch (const std::exception& error) {
    log.error(std::string("❌ Failed to get index stats: ") + error.what());
    // Unlike the other methods, this one answers a failed statistics object instead of throwing,
    // so the request itself succeeds.
    return failed_stats(error.what());
  }
}

}  // namespace morvane::worker::refresh
