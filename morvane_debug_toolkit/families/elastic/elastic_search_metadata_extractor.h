// The search cluster's extractor: indices, APM services with the services
// they call and the paths they serve, Kibana dashboards and index patterns
// with their field mappings.
//
// Each extract_* method stores its mapping (uid -> metadata) under its asset
// kind only when it is not empty, and returns it; a failure it catches is
// logged and recorded (record_failure, step = the method's name) and what
// was gathered before it is stored.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "families/elastic/elastic_search_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

//! `path` with every run of digits replaced by "<param>": /orders/17/items
//! gives /orders/<param>/items.
std::string normalise_url_path(std::string_view path);

//! A mapping's JSON text as stored: unchanged up to kMaxMappingBytes, else
//! its first kKeptMappingBytes bytes (fewer when that would cut a UTF-8
//! sequence) followed by "... [TRUNCATED]".
inline constexpr size_t kMaxMappingBytes = 1'048'576;
inline constexpr size_t kKeptMappingBytes = 1'048'526;
std::string bounded_mapping_text(std::string text);

class ElasticSearchSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  static constexpr std::string_view kDefaultIndexPattern = "*apm*";
  //! Traces read per distinct normalised path of a service.
  static constexpr int64_t kTracesPerPath = 3;

  //! Certificates are checked unless `verify_certs` is false.
  ElasticSearchSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string protocol,
                                       std::string host, std::string port, std::string api_key_id,
                                       std::string api_key, bool verify_certs = true, std::string kibana_host = {});

  //! ELASTIC_SEARCH_INDEX: index name -> {health, status, uuid, pri, rep,
  //! docs_count, docs_deleted, store_size, pri_store_size}.
  CollectedModels extract_index();
  //! ELASTIC_SEARCH_SERVICES: name -> {name, count, downstream, resources}.
  CollectedModels extract_services();
  //! ELASTIC_SEARCH_DASHBOARDS: id -> {id, title, description, widgets}.
  CollectedModels extract_dashboards();
  //! ELASTIC_SEARCH_INDEX_PATTERNS: id -> {id, title, time_field_name, name,
  //! mappings (compact JSON text, bounded)}.
  CollectedModels extract_index_patterns();
  //! The most items one listing walk keeps (5,000 unless set); past it the
  //! walk is cut and the cut recorded.
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

 private:
  //! {downstream, resources} of one service; empty lists on failure.
  Json dependencies_of(const std::string& service);
  std::string mapping_text(const std::string& title);

  ElasticSearchApiProcessor processor_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
