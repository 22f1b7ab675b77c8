// The Grafana extractor: dashboards (folders and other search hits are not
// fetched), data sources (all, Prometheus-like, Loki with its labels) and
// alert rules.
//
// Each extract_* method stores its mapping (uid -> metadata) under its asset
// kind only when it is not empty, and returns it. A listing that fails (the
// processor answers nothing) is logged and recorded (record_failure, step =
// the method's name); a data source or rule without `uid` ends the method
// with an error.
#pragma once

#include <string>
#include <string_view>

#include "families/grafana/grafana_api_processor.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

class GrafanaSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Certificates are checked unless `ssl_verify` is "false" (any case).
  GrafanaSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string grafana_host,
                                 std::string grafana_api_key, std::string ssl_verify = "true");

  //! GRAFANA_DASHBOARD: uid -> the dashboard detail, the search followed page
  //! by page to its end or the walk's bound (core/framework/walk_bound.h); a
  //! failed page or the bound is recorded and what was gathered is kept.
  //! `save_to_db` changes nothing.
  CollectedModels extract_dashboards(bool save_to_db = true);
  //! The most dashboards one walk gathers (kMaxExtractedItems unless set).
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }
  //! GRAFANA_DATASOURCE: every data source under its uid.
  CollectedModels extract_data_source();
  //! GRAFANA_PROMETHEUS_DATASOURCE: those of type "prometheus" or "influxdb".
  CollectedModels extract_prometheus_data_source();
  //! GRAFANA_LOKI_DATASOURCE: those of type "loki", with `available_labels`.
  CollectedModels extract_loki_data_source();
  //! GRAFANA_ALERT_RULE: uid (the rule's, or its `grafana_alert`'s) ->
  //! {alert_rule_id, alert_rule_json}. No rules
  //! from any endpoint count as none, not as a failure.
  CollectedModels extract_alert_rules();

 private:
  //! The data sources that `keep` accepts, under their uid, stored as
  //! `model_type`; a failed listing is recorded with `failure_text`.
  template <class Keep, class Extend>
  CollectedModels data_sources(std::string_view step, SourceModelType model_type, std::string_view failure_text,
                               Keep&& keep, Extend&& extend);

  GrafanaApiProcessor processor_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
