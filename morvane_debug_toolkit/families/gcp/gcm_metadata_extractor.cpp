/*
 * Turns one project's Google Cloud Monitoring data into three model maps: metric descriptors keyed
 * by type, dashboards keyed by the last segment of their name, and Cloud Run services keyed by
 * "<service>:<region>". Each method runs inside guarded_extraction, which takes the model kind, a
 * label and an error prefix and hands the body the map it fills. Each method builds a fresh
 * GcmApiProcessor from the stored project id and key; the dashboard walk reuses that one processor
 * for the listing and every per-dashboard fetch. Descriptors are counted against a WalkBound,
 * while dashboards and services throw ExtractionCut once the map holds kMaxExtractedItems entries.
 */
#include "families/gcp/gcm_metadata_extractor.h"

#include <exception>
#include <utility>

#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/static_mappings.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using extractors::ExtractionCut;
using extractors::kMaxExtractedItems;
using extractors::list_of;
using extractors::member_at;
using extractors::text_at;

// For a name such as "projects/p/dashboards/123" this keeps "123"; a name without '/' is kept
// whole.
std::string gcm_dashboard_id(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

//! The grid layout's widgets, else the mosaic layout's tiles' widgets, else
//! none; each without its plotData.
OrderedJson gcm_dashboard_widgets(const Json& dashboard) {
  // A grid layout's widget array is used as it stands, and mosaic tiles are read only when that
  // array is absent or not an array.
  Json widgets = member_at(dashboard, {"gridLayout", "widgets"});
  if (!widgets.is_array()) {
    widgets = Json::array();
    for (const auto& tile : list_of(member_at(dashboard, {"mosaicLayout", "tiles"}))) {
      if (const Json widget = member_at(tile, {"widget"}); widget.is_object()) widgets.push_back(widget);
    }
    // Neither layout gave a widget, so the model's `widgets` holds a null rather than an empty
    // array.
    if (widgets.empty()) return OrderedJson();
  }
  OrderedJson kept = OrderedJson::array();
  // `widget` is a copy, so erasing plotData leaves the fetched dashboard unchanged; entries that
  // are not objects are kept as they are.
  for (Json widget : widgets) {
    if (widget.is_object()) widget.erase("plotData");
    kept.push_back(OrderedJson(widget));
  }
  return kept;
}

}  // namespace

std::string cloud_run_metrics_url(const std::string& project_id, const std::string& region,
                                  const std::string& service_name) {
  return "https://console.cloud.google.com/run/detail/" + region + "/" + service_name + "/metrics?project=" +
         project_id;
}

GcmSourceMetadataExtractor::GcmSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                       std::string project_id, std::string service_account_json)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::GCM),
      project_id_(std::move(project_id)),
      service_account_json_(std::move(service_account_json)) {
  // The processor is built and dropped here only so that construction fails early on an unusable
  // key.
  processor();
}

CollectedModels GcmSourceMetadataExtractor::extract_metric_descriptors() {
  return extractors::guarded_extraction(*this, "extract_metric_descriptors", core::protos::GCM_METRIC,
                                        "Error extracting metric descriptors: ", [&](CollectedModels& into) {
    // One bound across every page; a failed page keeps what was read before.
    extractors::WalkBound walk("metric descriptors");
    processor().each_metric_descriptor(
        [&](const Json& descriptor) {
          const std::string type = text_at(descriptor, {"type"});
          if (type.empty()) {
            log_error("Error processing metric descriptor: the descriptor has no type");
            // A typeless descriptor is logged and skipped, and returning true keeps the walk going
            // over the rest of the page.
            return true;
          }
          // Only a type not seen before takes a place in the bound, so a repeated type overwrites
          // its entry without using up the count.
          if (!into.contains(type) && !walk.admit()) walk.cut();
          into[type] = {{"metric_type", type}};
          return true;
        },
        &walk);
  });
}

CollectedModels GcmSourceMetadataExtractor::extract_dashboard_entities() {
  return extractors::guarded_extraction(*this, "extract_dashboard_entities", core::protos::GCM_DASHBOARD,
                                        "Error extracting gcm dashboard entities: ", [&](CollectedModels& into) {
    // One processor serves the listing and every per-dashboard fetch below.
    GcmApiProcessor gcm = processor();
    for (const auto& listed : list_of(gcm.fetch_dashboards_list())) {
      const std::string name = text_at(listed, {"name"});
      if (name.empty()) continue;
      // The check comes before the next insert, so the map stops at exactly kMaxExtractedItems
      // entries and the cut is recorded by guarded_extraction.
      if (into.size() == kMaxExtractedItems) throw ExtractionCut(kMaxExtractedItems);
      const std::string id = gcm_dashboard_id(name);
      // A dashboard whose fetch fails is recorded and skipped, and the walk moves on to the next
      // listed dashboard.
      try {
        const Json dashboard = gcm.fetch_dashboard(id);
        into[id] = {{"displayName", text_at(listed, {"displayName"})},
                    {"etag", text_at(listed, {"etag"})},
                    {"name", name},
                    {"widgets", gcm_dashboard_widgets(dashboard)}};
      } catch (const std::exception& error) {
        record_failure("extract_dashboard_entities",
                       std::string("Error extracting gcm dashboard entity: ") + error.what());
      }
    }
  });
}

CollectedModels GcmSourceMetadataExtractor::extract_cloud_run_services() {
  return extractors::guarded_extraction(*this, "extract_cloud_run_services",
                                        core::protos::GCM_CLOUD_RUN_SERVICE_DASHBOARD,
                                        "Error extracting Cloud Run services: ", [&](CollectedModels& into) {
    // The panel list is the same for every service, so it is built once, before the loop, and
    // copied into each model.
    OrderedJson metrics = OrderedJson::array();
    for (const auto& panel : gcm_service_dashboard_queries()) {
      OrderedJson aggregations = OrderedJson::array();
      for (const auto& query : panel.queries) aggregations.push_back(query.key);
      metrics.push_back({{"metric_name", panel.title}, {"aggregations", std::move(aggregations)}});
    }
    for (const auto& service : list_of(processor().fetch_cloud_run_services())) {
      // The same limit as for dashboards: checked before each insert, so the map never exceeds
      // kMaxExtractedItems.
      if (into.size() == kMaxExtractedItems) throw ExtractionCut(kMaxExtractedItems);
      const std::string name = text_at(service, {"service_name"});
      const std::string region = text_at(service, {"region"});
      // Service name and region together make the key, so one name deployed in two regions gives
      // two models.
      into[name + ":" + region] = {{"service_name", name},
                                   {"region", region},
                                   {"project_id", project_id_},
                                   {"metrics", metrics},
                                   {"url", cloud_run_metrics_url(project_id_, region, name)}};
    }
  });
}

}  // namespace morvane::toolkit
