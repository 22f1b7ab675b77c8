// Listings of a Google Cloud project's services for the asset index and the
// agent. Every listing follows its pages and never throws: a failure is
// logged ("Error listing <what>: <e>") and what was read so far is returned.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"
#include "core/integrations/processor.h"
#include "core/utils/auth/google_api.h"

namespace morvane::toolkit {

class GcpApiProcessor : public Processor {
 public:
  GcpApiProcessor(std::string project_id, const std::string& service_account_json);

  //! True when the project answers with its own id; throws "GCP connection
  //! test failed: <e>".
  bool test_connection() override;
  Json monitoring_list_alert_policies(const std::string& filter = "");
  //! Functions with their environment variable names, never their values.
  Json functions_list();

 private:
  //! Every item under `items_key` over the pages of `url` (pageToken /
  //! nextPageToken), each passed through `shape`; partial on failure.
  Json list_pages(const std::string& what, const http::Url& url, const std::string& items_key,
                  const std::function<Json(const Json&)>& shape);

  auth::GoogleApi api_;
};

}  // namespace morvane::toolkit
