// Fixed tables that the toolkit reads: which credential key sets make a valid
// connector of each kind, and the query catalogues behind the Cloud Run
// service dashboard and the New Relic APM views.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/protos/base.pb.h"
#include "core/protos/connectors/connector.pb.h"

namespace morvane::toolkit {

using KeyTypeSet = std::vector<core::protos::SourceKeyType>;

//! Connector kind -> the key-type sets that a connector of that kind may
//! hold. A kind that the map lacks has no valid set.
const std::map<core::protos::Source, std::vector<KeyTypeSet>>& integrations_connector_type_connector_keys_map();

//! Whether the multiset `key_types` equals one of the sets allowed for
//! `type` exactly: no key missing, none extra, none repeated.
bool has_allowed_key_set(core::protos::Source type, const std::vector<core::protos::SourceKeyType>& key_types);
//! The same for a connector's own type and keys.
bool has_allowed_key_set(const core::protos::connectors::Connector& connector);

struct KeyedQuery {
  std::string key;    // "50", "95", "99" (percentiles), "sum" or "max"
  std::string query;  // MQL
};
struct PanelQueries {
  std::string title;
  std::vector<KeyedQuery> queries;
};
//! The Cloud Run service dashboard of Google Cloud Monitoring, panel by panel
//! in display order.
const std::vector<PanelQueries>& gcm_service_dashboard_queries();

struct TitledQuery {
  std::string title;
  //! NRQL; "{}" stands for the quoted entity GUID (in the database view's
  //! "Most Time Consuming" query, the quoted application name).
  std::string query;
};
struct ChartType {
  std::string name;
  std::vector<std::string> metrics;
  std::string result_type;
};
struct NewRelicQueryCatalogue {
  std::vector<TitledQuery> base_queries;
  //! Sort order -> its titled queries.
  std::vector<std::pair<std::string, std::vector<TitledQuery>>> sort_by_queries;
  std::vector<ChartType> chart_types;
};

//! The APM summary view: widget title -> NRQL, in display order.
const std::vector<TitledQuery>& newrelic_apm_queries();
//! The APM database view.
const NewRelicQueryCatalogue& newrelic_apm_database_queries();
//! The APM transaction view.
const NewRelicQueryCatalogue& newrelic_apm_transaction_queries();

}  // namespace morvane::toolkit
