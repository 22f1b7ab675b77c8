// Metabase's family: no tasks, a connection test that answers a pair.
#pragma once

#include <string>
#include <utility>

#include "core/framework/source_manager.h"

namespace morvane::toolkit {

class MetabaseSourceManager : public SourceManager {
 public:
  MetabaseSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! (true, "Metabase connection successful."), (false, "Metabase connection
  //! test failed.") when the check answers false, or (false, the failure's
  //! text), logged.
  std::pair<bool, std::string> test_metabase_connection(const Connector& connector) const;
  //! test_metabase_connection's pair, text included.
  ConnectionTestOutcome test_connector(const Connector& connector) const override;
};

}  // namespace morvane::toolkit
