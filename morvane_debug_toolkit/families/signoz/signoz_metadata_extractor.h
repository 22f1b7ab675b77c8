// The SigNoz extractor: services, dashboards and the log attributes seen over
// the last 30 days.
//
// Each extract_* method stores its mapping (uid -> metadata) under its asset
// kind only when it is not empty, and returns it. A failure it catches is
// logged and recorded (record_failure, step = the method's name); raw
// answers go to the toolkit log only, never to standard output.
#pragma once

#include <optional>
#include <string>

#include "families/signoz/signoz_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

class SignozSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  static constexpr int64_t kAttributeDays = 30;
  static constexpr const char* kAttributesUid = "signoz_log_attributes_all";

  SignozSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string signoz_api_url,
                                std::string signoz_api_token = {});

  //! SIGNOZ_SERVICE: serviceName -> the service.
  CollectedModels extract_services();
  //! SIGNOZ_DASHBOARD: the detail's id -> the detail (listed by `uuid`,
  //! else `id`).
  CollectedModels extract_dashboards();
  //! SIGNOZ_LOG_ATTRIBUTES: one asset listing every distinct (key, type,
  //! source) of the logs; not stored when no complete row comes back.
  CollectedModels extract_log_attributes();

  //! The ClickHouse query of extract_log_attributes over [start, end) in
  //! epoch seconds.
  static std::string log_attributes_query(int64_t start, int64_t end);

 private:
  SignozApiProcessor processor_;
};

}  // namespace morvane::toolkit
