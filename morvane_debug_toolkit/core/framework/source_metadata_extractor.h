// The base of every metadata extractor: it walks one connected system and
// collects its assets by asset kind, and publishes them to the hosted asset
// service when one is configured (in this product none is, so extractors only
// collect).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/protos/base.pb.h"

namespace morvane::toolkit {

using core::protos::Source;
using core::protos::SourceModelType;

//! A date or date-and-time inside an asset's metadata: {"$datetime": epoch
//! seconds, with a fraction for sub-second times}. Publishing turns it, in
//! place, into its ISO 8601 text in UTC ("2024-05-01T12:00:00+00:00").
Json date_value(std::chrono::system_clock::time_point when);
//! The ISO 8601 text of a date value; nullopt for any other value.
std::optional<std::string> iso_text_of_date_value(const Json& value);

//! Model uid to its metadata (a JSON object), in collection order.
using CollectedModels = OrderedJson;

//! One step of a walk that failed: which step, and what went wrong.
struct ExtractionFailure {
  std::string step;
  std::string error;
};

class SourceMetadataExtractor {
 public:
  SourceMetadataExtractor(std::string request_id, std::string connector_name, Source source,
                          std::optional<std::string> api_host = std::nullopt,
                          std::optional<std::string> api_token = std::nullopt);
  virtual ~SourceMetadataExtractor() = default;

  //! Records `collected_models` as the assets of `model_type` (replacing what
  //! was collected for that kind), then publishes them when both api_host and
  //! api_token are set (batches of 100; date values as ISO text; a failure is
  //! logged and the assets stay recorded); without them logs "API host or
  //! token not provided, skipping metadata update". The call is logged as
  //! log_function_call logs.
  void create_or_update_model_metadata(SourceModelType model_type, CollectedModels collected_models);
  //! Everything collected: kind to models.
  const std::map<SourceModelType, CollectedModels>& get_collected_assets() const { return collected_assets_; }
  //! The models of one kind; an empty object when none were collected.
  CollectedModels get_collected_assets(SourceModelType model_type) const;
  //! The kinds collected, in the order each was first stored (storing a kind
  //! again keeps its place): the order a refresh reports them in.
  const std::vector<SourceModelType>& collection_order() const { return collection_order_; }
  void clear_collected_assets() {
    collected_assets_.clear();
    collection_order_.clear();
  }

  //! Logs `error` at error level and records it against `step`, so that a
  //! refresh can tell which parts of the walk failed.
  void record_failure(std::string step, std::string error);
  //! The failures recorded so far, in order.
  const std::vector<ExtractionFailure>& failures() const { return failures_; }

  const std::string request_id;
  const std::string connector_name;
  const Source source;
  const std::optional<std::string> api_host;
  const std::optional<std::string> api_token;

 private:
  std::map<SourceModelType, CollectedModels> collected_assets_;
  std::vector<SourceModelType> collection_order_;
  std::vector<ExtractionFailure> failures_;
};

//! Builds an extractor for one connector: (request id, connector name,
//! processor arguments).
using ExtractorFactory = std::function<std::unique_ptr<SourceMetadataExtractor>(
    const std::string& request_id, const std::string& connector_name, const Json& credentials)>;

//! Connector kind to extractor, in the fixed order of kinds (DATADOG,
//! DATADOG_OAUTH, CLOUDWATCH, ..., CORALOGIX); kinds whose family is not
//! built are absent.
class SourceMetadataExtractorFacade {
 public:
  void register_extractor(Source source, ExtractorFactory metadata_extractor);
  //! Throws "No metadata extractor found for connector type: N".
  const ExtractorFactory& get_connector_metadata_extractor_class(Source connector_type) const;
  const ExtractorFactory& get_metadata_extractor_class(Source connector_type) const {
    return get_connector_metadata_extractor_class(connector_type);
  }
  std::vector<Source> registered() const;

 private:
  std::vector<std::pair<Source, ExtractorFactory>> map_;
};

const SourceMetadataExtractorFacade& source_metadata_extractor_facade();

}  // namespace morvane::toolkit
