/*
 * Reads a New Relic account's alert policies, NRQL conditions, host, monitor and workload
 * entities, dashboards and APM application entities through the GraphQL connector, and stores each
 * kind as a map keyed by id or guid. Each extract_* method runs its getter inside
 * log_function_call and hands the result to stored. The policy, condition and entity listings all
 * go through walk, which follows cursors page by page under one WalkBound. A failed listing is
 * logged and recorded under its step, and the walk keeps the items it had already gathered.
 */
#include "families/new_relic/new_relic_metadata_extractor.h"

#include <functional>
#include <optional>
#include <utility>

#include "core/errors.h"
#include "core/framework/asset_listing.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/static_mappings.h"

namespace morvane::toolkit {

namespace {

using PageOf = std::function<Json(const std::optional<std::string>&)>;
using MemberOf = std::function<Json(const Json&)>;

// Gives null, not an exception, when the value is no object or lacks the member, so chained
// lookups through a missing level end in null.
Json member_of(const Json& value, const char* name) {
  return value.is_object() && value.contains(name) ? value[name] : Json();
}

// Items that id_text finds no id for are left out. An item whose id repeats an earlier one
// replaces it.
CollectedModels keyed(const Json& items, const char* key) {
  CollectedModels models = CollectedModels::object();
  for (const auto& item : items) {
    if (auto id = id_text(item, key)) models[*id] = item;
  }
  return models;
}

}  // namespace

NewrelicSourceMetadataExtractor::NewrelicSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                                 std::string nr_api_key, std::string nr_app_id,
                                                                 std::string nr_api_domain)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::NEW_RELIC),
      processor_(std::move(nr_api_key), std::move(nr_app_id), std::move(nr_api_domain)) {}

// An empty map is not written, so a failed or empty listing never overwrites stored metadata. The
// models are returned either way.
CollectedModels NewrelicSourceMetadataExtractor::stored(SourceModelType model_type, CollectedModels models) {
  if (!models.empty()) create_or_update_model_metadata(model_type, models);
  return models;
}

// Returns every item from every page read. If any step throws, the failure is recorded under
// `step` and the items gathered from earlier pages are still returned.
Json NewrelicSourceMetadataExtractor::walk(const std::string& step, const std::string& what, const PageOf& page_of,
                                           const MemberOf& items_of, const MemberOf& cursor_of) {
  Json all = Json::array();
  extractors::WalkBound bound(what);
  try {
    // The connector reads the text "null" as a request for the first page.
    std::optional<std::string> cursor = "null";
    while (true) {
      const Json answer = bound.read_page([&] { return page_of(cursor); });
      Json items = items_of(answer);
      // GraphQL gives null for a list with nothing in it; anything else
      // that is no list is not a page of the listing.
      if (items.is_null()) items = Json::array();
      if (!items.is_array()) {
        throw extractors::WalkPageFailed(extractors::walk_page_failure_text(
            bound.pages(), what, bound.kept(), "New Relic answered a page without its list of " + what));
      }
      // A page ends the listing only when it names no next cursor: a short
      // or empty page that names one is followed.
      const Json next = cursor_of(answer);
      // An empty mark means there is no next page. This happens when the cursor is missing, is not
      // a string, or is the text "null".
      const std::string mark = next.is_string() && next != "null" ? next.get<std::string>() : std::string();
      bound.check_page(items, mark);
      for (const auto& item : items) {
        if (!bound.admit()) {
          const Json total = member_of(answer, "totalCount");
          // The remaining count is passed only when the answer's totalCount is larger than what is
          // kept. For example, totalCount 1200 with 1000 kept gives cut(200); otherwise cut gets
          // no count.
          const bool counted = total.is_number_unsigned() && total.get<size_t>() > bound.kept();
          bound.cut(counted ? std::optional<size_t>(total.get<size_t>() - bound.kept()) : std::nullopt);
        }
        all.push_back(item);
      }
      // The mark is checked only after the page's items are taken, so the last page's items are
      // kept.
      if (mark.empty()) break;
      bound.follow(mark);
      cursor = mark;
    }
  } catch (const std::exception& error) {
    // The step name and the listing name both go into the recorded failure, so each caller's
    // failure shows under its own step.
    const std::string told = "Error extracting New Relic " + what + ": " + error.what();
    log_error(told);
    record_failure(step, told);
  }
  return all;
}

CollectedModels NewrelicSourceMetadataExtractor::get_policies_data() {
  const Json policies = walk("extract_policy", "policies",
                             [&](const auto& cursor) { return processor_.get_all_policies(cursor); },
                             [](const Json& answer) { return member_of(answer, "policies"); },
                             [](const Json& answer) { return member_of(answer, "nextCursor"); });
  return keyed(policies, "id");
}

CollectedModels NewrelicSourceMetadataExtractor::get_conditions_data() {
  const Json conditions = walk("extract_condition", "conditions",
                               [&](const auto& cursor) { return processor_.get_all_conditions(cursor); },
                               [](const Json& answer) { return member_of(answer, "nrqlConditions"); },
                               [](const Json& answer) { return member_of(answer, "nextCursor"); });
  return keyed(conditions, "id");
}

// The entities and the cursor sit one level down, under `results`. A missing `results` therefore
// gives null, which walk reads as an empty page.
Json NewrelicSourceMetadataExtractor::entities_of(const std::string& step, const std::vector<std::string>& types) {
  return walk(step, "entities", [&](const auto& cursor) { return processor_.get_all_entities(cursor, types); },
              [](const Json& answer) { return member_of(member_of(answer, "results"), "entities"); },
              [](const Json& answer) { return member_of(member_of(answer, "results"), "nextCursor"); });
}

CollectedModels NewrelicSourceMetadataExtractor::get_entities_data() {
  // Only HOST, MONITOR and WORKLOAD entities are listed here. Dashboards and applications have
  // their own walks.
  return keyed(entities_of("extract_entity", {"HOST", "MONITOR", "WORKLOAD"}), "guid");
}

CollectedModels NewrelicSourceMetadataExtractor::get_dashboard_entities_data(const std::string& step) {
  std::vector<std::string> guids;
  for (const auto& entity : entities_of(step, {"DASHBOARD"})) {
    if (auto guid = id_text(entity, "guid")) guids.push_back(*guid);
  }
  CollectedModels dashboards = CollectedModels::object();
  // GUIDs are fetched in slices of kDashboardSlice. With 60 GUIDs and a slice of 25, the calls
  // cover 0–25, 25–50 and 50–60.
  for (size_t start = 0; start < guids.size(); start += NewRelicGraphQlConnector::kDashboardSlice) {
    const size_t end = std::min(guids.size(), start + NewRelicGraphQlConnector::kDashboardSlice);
    Json details;
    try {
      details = processor_.get_all_dashboard_entities({guids.begin() + start, guids.begin() + end});
    } catch (const std::exception& error) {
      // A slice that fails costs only its own dashboards.
      record_failure(step, std::string("Error extracting New Relic dashboard details: ") + error.what());
      continue;
    }
    // A slice whose answer is not a list, or is an empty list, adds nothing. Dashboards without a
    // guid are dropped.
    if (!details.is_array() || details.empty()) continue;
    for (const auto& detail : details) {
      if (auto guid = id_text(detail, "guid")) dashboards[*guid] = detail;
    }
  }
  return dashboards;
}

CollectedModels NewrelicSourceMetadataExtractor::get_application_entities_data() {
  CollectedModels applications = CollectedModels::object();
  for (const auto& entity : entities_of("extract_application_entity", {"APPLICATION"})) {
    const auto guid = id_text(entity, "guid");
    if (!guid) continue;
    Json summary = Json::array();
    // Each application gets one summary entry per APM view, in the order newrelic_apm_queries
    // gives them. The unit is always left empty.
    for (const auto& view : newrelic_apm_queries()) {
      std::string query = view.query;
      const size_t at = query.find("{}");
      // Only the first "{}" is replaced, and it gets the quoted guid: for guid ABC it becomes
      // 'ABC'. A query with no "{}" is kept unchanged.
      if (at != std::string::npos) query.replace(at, 2, "'" + *guid + "'");
      summary.push_back({{"name", view.title}, {"unit", ""}, {"query", query}});
    }
    // The entity is copied, so the listed entity itself is not changed by adding apm_summary.
    Json application = entity;
    application["apm_summary"] = std::move(summary);
    applications[*guid] = std::move(application);
  }
  return applications;
}

// Each extract_* method follows the same pattern: log the call under its step name, build the map,
// and store it under its model type only when it is not empty.
CollectedModels NewrelicSourceMetadataExtractor::extract_policy() {
  return log_function_call("extract_policy", Json::array(), Json::object(),
                           [&] { return stored(core::protos::NEW_RELIC_POLICY, get_policies_data()); });
}

CollectedModels NewrelicSourceMetadataExtractor::extract_condition() {
  return log_function_call("extract_condition", Json::array(), Json::object(),
                           [&] { return stored(core::protos::NEW_RELIC_CONDITION, get_conditions_data()); });
}

CollectedModels NewrelicSourceMetadataExtractor::extract_entity() {
  return log_function_call("extract_entity", Json::array(), Json::object(),
                           [&] { return stored(core::protos::NEW_RELIC_ENTITY, get_entities_data()); });
}

CollectedModels NewrelicSourceMetadataExtractor::extract_dashboard_entity() {
  return log_function_call("extract_dashboard_entity", Json::array(), Json::object(), [&] {
    return stored(core::protos::NEW_RELIC_ENTITY_DASHBOARD, get_dashboard_entities_data());
  });
}

CollectedModels NewrelicSourceMetadataExtractor::extract_application_entity() {
  return log_function_call("extract_application_entity", Json::array(), Json::object(), [&] {
    return stored(core::protos::NEW_RELIC_ENTITY_APPLICATION, get_application_entities_data());
  });
}

CollectedModels NewrelicSourceMetadataExtractor::extract_dashboard_entity_v2() {
  return log_function_call("extract_dashboard_entity_v2", Json::array(), Json::object(), [&] {
    return stored(core::protos::NEW_RELIC_ENTITY_DASHBOARD_V2, get_dashboard_entities_v2_data());
  });
}

}  // namespace morvane::toolkit
