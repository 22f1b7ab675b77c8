// BigQuery's REST API (v2) for one project, signed in with a service-account
// key through the shared Google token source. Queries go through
// `jobs.query`, then `getQueryResults` until the job is complete and every
// page is read, within the call's time-out and a bound on the answer's size.
// Project, dataset, table and job ids reach paths only as encoded segments.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"
#include "core/utils/auth/signing.h"

namespace morvane::toolkit {

//! A finished query: column names and one object per row (name to value).
struct BigQueryRows {
  std::vector<std::string> columns;
  std::vector<Json> rows;
};

class BigQueryApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://bigquery.googleapis.com/bigquery/v2";
  static constexpr std::string_view kScope = "https://www.googleapis.com/auth/bigquery";
  static constexpr std::chrono::seconds kDefaultTimeout{120};
  //! Result pages and dataset pages read at most.
  static constexpr int kMaxPages = 100;
  static constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

  //! `service_account_json` is the key file's text; a text that is not a
  //! key throws (without quoting it).
  BigQueryApiProcessor(std::string project_id, const std::string& service_account_json);

  //! True when the project has a dataset, else throws "BigQuery Connection
  //! Error:: No datasets found in BigQuery".
  bool test_connection() override;
  std::vector<std::string> fetch_datasets();
  //! The finished job's rows; throws on the service's errors and past the
  //! time-out.
  BigQueryRows query(const std::string& text, std::chrono::seconds timeout = kDefaultTimeout);
  //! The table resource of project.dataset.table.
  Json get_table(const std::string& dataset, const std::string& table);

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  Json call(http::Request request, std::chrono::steady_clock::time_point deadline);

  std::string project_id_;
  std::shared_ptr<auth::GoogleServiceAccountTokenSource> tokens_;
};

}  // namespace morvane::toolkit
