// The registry of source managers by connector kind, in the fixed order of
// registration. Filled once on first use and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/framework/source_manager.h"

namespace morvane::toolkit {

class SourceFacade {
 public:
  void register_manager(Source source, std::shared_ptr<const SourceManager> manager);
  //! Throws "No executor found for source: N" when `source` has no manager.
  const SourceManager& get_source_manager(Source source) const;
  //! The manager's results; a failure of the manager becomes one result whose
  //! `error` is its text (logged as "Error while executing task: ..."). An
  //! unregistered kind throws "No executor found for source: N".
  TaskOutcome execute_task(const TimeRange& time_range, const Json& global_variable_set, const PlaybookTask& task,
                           const OrderedJson* loaded_connections = nullptr) const;
  //! The manager's test_connector; a failure it raises becomes (false, its
  //! text), logged as "Error while testing source connection: ...". An
  //! unregistered kind gives (false, "No executor found for source: N").
  ConnectionTestOutcome test_source_connection(const Connector& connector) const;
  //! The manager's task message (a default instance).
  const google::protobuf::Message* get_task_types(Source connector_type) const;
  bool check_required_connector_keys(const Connector& connector) const;
  std::vector<std::vector<std::string>> get_required_connector_key_types(Source connector_type) const;
  std::map<std::string, std::string> get_connector_keys_display_name_map(Source connector_type) const;
  ConnectorTypeDetails get_connector_type_details(Source connector_type) const;
  std::vector<std::vector<std::string>> get_connector_required_keys(Source connector_type) const;
  std::vector<std::string> get_connector_masked_keys(Source connector_type) const;
  //! The registered kinds, in registration order.
  std::vector<Source> get_all_available_connector_integrations() const;

 private:
  std::vector<std::pair<Source, std::shared_ptr<const SourceManager>>> map_;
};

//! The process's facade: one manager for each kind whose family is built, in
//! the fixed order of kinds (CLOUDWATCH, EKS, DATADOG, ..., METABASE); kinds
//! whose family is not built are absent.
const SourceFacade& source_facade();

}  // namespace morvane::toolkit
