/*
 * Runs the extractor's one walk inside log_function_call, under step "extract_alerts". Incidents
 * are listed with `unread` set, so a failed or cut listing still yields what was read. Each
 * incident's alerts are then read the same way, and only alerts created at or after the cut-off
 * are kept. The map is stored once through create_or_update_model_metadata, and only when it is
 * not empty. Every recorded failure uses the same step name.
 */
#include "families/pagerduty/pagerduty_metadata_extractor.h"

#include <exception>
#include <utility>

#include "core/framework/extractor_helpers.h"
#include "core/utils/logging_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

PagerDutyConnectorMetadataExtractor::PagerDutyConnectorMetadataExtractor(std::string request_id,
                                                                         std::string connector_name,
                                                                         std::string api_key,
                                                                         std::string configured_email,
                                                                         PagerDutyExtractorTexts texts)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::PAGER_DUTY),
      processor_(std::move(api_key), std::move(configured_email)),
      texts_(texts) {}

CollectedModels PagerDutyConnectorMetadataExtractor::extract_alerts() {
  // The texts form changes only the wording of log and failure messages, never what is fetched or
  // kept.
  const bool long_texts = texts_ == PagerDutyExtractorTexts::pagerduty;
  const std::string step = "extract_alerts";
  return log_function_call(step, Json::array(), Json::object(), [&] {
    CollectedModels incidents = CollectedModels::object();
    // The cut-off is now minus 168 hours, in epoch seconds. It is compared directly with each
    // alert's parsed creation time.
    const int64_t cutoff = std::chrono::duration_cast<std::chrono::seconds>(
                               (std::chrono::system_clock::now() - kAlertAge).time_since_epoch())
                               .count();
    // A listing that failed on a page, or was cut at the bound, is this
    // walk's failure; the incidents read before it still go on.
    std::string unread;
    const Json listing = processor_.fetch_incidents(&unread);
    if (!unread.empty()) {
      record_failure(step, (long_texts ? "Error fetching pagerduty incidents: " : "Error fetching incidents: ") + unread);
    }
    if (!listing.is_array() || listing.empty()) {
      // When the listing failed before reading anything, the failure is already recorded, so no
      // "no incidents" message is added on top of it.
      if (!unread.empty()) return incidents;
      if (long_texts) {
        log_error("No pagerduty incidents found");
      } else {
        log_info("No incidents found");
      }
      return incidents;
    }
    for (const auto& incident : listing) {
      const std::string id = extractors::text_at(incident, {"id"});
      // Incidents without an id are skipped without a record.
      if (id.empty()) continue;
      const std::string prefix =
          long_texts ? "Error processing alerts for pagerduty incident " : "Error processing alerts for incident ";
      try {
        Json entries = Json::array();
        std::string alerts_unread;
        const Json alerts = processor_.fetch_alerts(id, &alerts_unread);
        // A cut or failed alert listing is recorded, but the alerts read before it are still
        // filtered and kept.
        if (!alerts_unread.empty()) record_failure(step, prefix + id + ": " + alerts_unread);
        for (const auto& alert : extractors::list_of(alerts)) {
          std::string cause;
          const auto created = parse_iso8601(extractors::text_at(alert, {"created_at"}), IsoNoZone::utc, cause);
          // An alert whose time does not parse (parse_iso8601 returned nothing) is dropped like an
          // old one; the parse cause is not recorded.
          if (!created || *created < cutoff) continue;
          Json details = extractors::member_at(alert, {"body", "details"});
          entries.push_back({{"alert", alert}, {"details", details.is_null() ? Json::object() : details}});
        }
        if (!entries.empty()) incidents[id] = std::move(entries);
      } catch (const std::exception& error) {
        record_failure(step, prefix + id + ": " + error.what());
      }
    }
    if (!incidents.empty()) create_or_update_model_metadata(core::protos::PAGERDUTY_INCIDENT, incidents);
    return incidents;
  });
}

}  // namespace morvane::toolkit
