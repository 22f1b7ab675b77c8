// The incident pager's extractor: each incident with its alerts of the last
// seven days (PAGERDUTY_INCIDENT, keyed by incident id). It comes in two
// forms that differ only in their log texts (PagerDutyExtractorTexts); no
// connector kind selects either in the extractor facade, so callers build
// it themselves.
//
// extract_alerts stores what it gathered, also after a failure, which it
// logs and records (record_failure, step "extract_alerts"): an incident whose
// alerts cannot be read is left out, and the others go on; a listing cut at
// the processor's bound of items is recorded as well, and what was read of it
// kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/pagerduty/pagerduty_api_processor.h"

namespace morvane::toolkit {

//! Which form's log texts the extractor writes.
enum class PagerDutyExtractorTexts {
  pagerduty,  //!< "No pagerduty incidents found" (an error), "... pagerduty incident <id>: ..."
  pd,         //!< "No incidents found" (information), "... incident <id>: ..."
};

class PagerDutyConnectorMetadataExtractor : public SourceMetadataExtractor {
 public:
  static constexpr std::chrono::hours kAlertAge{24 * 7};

  PagerDutyConnectorMetadataExtractor(std::string request_id, std::string connector_name, std::string api_key,
                                      std::string configured_email,
                                      PagerDutyExtractorTexts texts = PagerDutyExtractorTexts::pagerduty);

  //! PAGERDUTY_INCIDENT: incident id -> [{alert, details}], one entry per
  //! alert created at or after the cut-off (now less kAlertAge, compared as
  //! times: an alert whose time does not parse is left out). `details` is the
  //! alert's body.details, {} when absent. Incidents without such alerts are
  //! left out.
  CollectedModels extract_alerts();

 private:
  PdApiProcessor processor_;
  PagerDutyExtractorTexts texts_;
};

}  // namespace morvane::toolkit
