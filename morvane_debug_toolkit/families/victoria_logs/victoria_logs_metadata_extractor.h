// VictoriaLogs' extractor: the distinct field names of the recent logs, as
// one asset. A failing query raises to the caller and stores nothing.
#pragma once

#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/victoria_logs/victoria_logs_api_processor.h"

namespace morvane::toolkit {

class VictoriaLogsSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! `settings`: the processor arguments (VICTORIA_LOGS_HOST, ...); a port
  //! that is no number becomes 9428.
  VictoriaLogsSourceMetadataExtractor(std::string request_id, std::string connector_name, const Json& settings);

  //! VICTORIA_LOGS_FIELD: "victoria_logs_field_names" -> {"fields": the
  //! sorted distinct names}, stored when there is at least one; returns
  //! {"fields": names} either way.
  CollectedModels extract_log_fields(const std::string& time_filter = "_time:1d");

 private:
  VictoriaLogsApiProcessor processor_;
};

//! The processor arguments an extractor builds from its settings: the port
//! a whole number (9428 when missing or not a number), SSL_VERIFY a flag.
Json victoria_logs_extractor_settings(const Json& settings);

}  // namespace morvane::toolkit
