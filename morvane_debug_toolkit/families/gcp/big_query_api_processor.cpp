/*
 * Talks to BigQuery's REST API for one project, signing each request with a token from a
 * service-account token source built once in the constructor. Every request goes through call,
 * which enforces a shared deadline and attaches the bearer token; api builds each address from
 * encoded path segments. query starts a job with jobs.query, then polls and pages getQueryResults
 * until the job is done, the last page is read or the size bound is passed. read_rows turns
 * BigQuery's {"f":[{"v"}]} cells into row objects keyed by column name.
 */
#include "families/gcp/big_query_api_processor.h"

#include <algorithm>

#include "common/text.h"
#include "core/errors.h"
#include "core/utils/auth/google_api.h"

namespace morvane::toolkit {

namespace {

//! How long each jobs.query / getQueryResults call may wait on the server.
constexpr int64_t kServerWaitMs = 10'000;

//! Row objects from a query answer's `schema` and `rows` ({"f": [{"v"}]}).
void read_rows(const Json& answer, BigQueryRows& into) {
  // Columns come from the first answer that carries a schema; later pages reuse them. Each row's
  // cells are matched to them by position.
  if (into.columns.empty()) {
    for (const auto& field : answer.value("schema", Json::object()).value("fields", Json::array())) {
      into.columns.push_back(field.value("name", ""));
    }
  }
  for (const auto& row : answer.value("rows", Json::array())) {
    Json object = Json::object();
    const Json cells = row.value("f", Json::array());
    // Cells beyond the known columns are dropped. A cell that is not an object becomes null. For
    // example, schema [a,b] with f=[{"v":1},{"v":2}] gives {"a":1,"b":2}.
    for (size_t i = 0; i < cells.size() && i < into.columns.size(); ++i) {
      object[into.columns[i]] = cells[i].is_object() ? cells[i].value("v", Json()) : Json();
    }
    into.rows.push_back(std::move(object));
  }
}

}  // namespace

// A key that does not parse, parses to something other than an object, or is refused by the token
// source throws. No token is fetched here; that waits for the first call.
BigQueryApiProcessor::BigQueryApiProcessor(std::string project_id, const std::string& service_account_json)
    : project_id_(std::move(project_id)) {
  auto key = http::parse_json(service_account_json, 16);
  if (!key || !key->is_object()) throw ToolkitError("The BigQuery service account JSON is not a JSON object");
  auto source = auth::GoogleServiceAccountTokenSource::from_key(*key, {std::string(kScope)});
  if (!source) throw ToolkitError("BigQuery service account: " + source.error());
  tokens_ = std::move(*source);
}

http::Url BigQueryApiProcessor::api(std::initializer_list<std::string_view> segments) const {
  // kApiBase is parsed again on every call. The segments are then appended encoded, and a segment
  // the Url rejects throws with its problem.
  auto url = http::Url::parse(kApiBase);
  if (!url) throw ToolkitError("BigQuery API address: " + url.error());
  url->segments(segments);
  if (!url->problem().empty()) throw ToolkitError("BigQuery address: " + url->problem());
  return std::move(*url);
}

Json BigQueryApiProcessor::call(http::Request request, std::chrono::steady_clock::time_point deadline) {
  // Every request of one operation shares one deadline. With a 120 s deadline and a first request
  // that took 30 s, the next request gets about 90 s as its total_timeout. Once none is left it
  // throws before fetching a token.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw ToolkitError("BigQuery query exceeded its time-out");
  auto token = tokens_->access_token();
  if (!token) throw ToolkitError(token.error());
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.total_timeout = left;
  // Transport and HTTP failures arrive as the error's text. A JSON answer that is not an object is
  // also refused.
  auto answer = http::fetch_json(request);
  if (!answer) throw ToolkitError(answer.error().text);
  if (!answer->is_object()) throw ToolkitError("BigQuery answered something other than an object");
  return std::move(*answer);
}

std::vector<std::string> BigQueryApiProcessor::fetch_datasets() {
  const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  std::vector<std::string> ids;
  // Reads at most kMaxPages pages of the dataset list, all under one default-timeout deadline.
  // Entries without a datasetReference.datasetId are skipped.
  auth::GoogleApi::for_each_page(
      api({"projects", project_id_, "datasets"}), "datasets", kMaxPages,
      [&](http::Url url) { return call(http::Request::get(std::move(url)), deadline); },
      [&](const Json& dataset) {
        const Json reference = dataset.value("datasetReference", Json::object());
        if (reference.contains("datasetId")) ids.push_back(reference["datasetId"].get<std::string>());
      });
  return ids;
}

bool BigQueryApiProcessor::test_connection() {
  // An empty dataset list counts as a failed connection, not as success.
  if (fetch_datasets().empty()) throw ToolkitError("BigQuery Connection Error:: No datasets found in BigQuery");
  return true;
}

BigQueryRows BigQueryApiProcessor::query(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Json answer = call(http::Request::post(api({"projects", project_id_, "queries"}),
                                               http::Body::json({{"query", text},
                                                                 {"useLegacySql", false},
                                                                 {"timeoutMs", kServerWaitMs}})),
                           deadline);
  BigQueryRows rows;
  size_t bytes = 0;
  // A complete answer's rows; then whether its pages are all read.
  const auto read_page = [&](const Json& page) {
    read_rows(page, rows);
    bytes += page.dump().size();
    return page.value("pageToken", "").empty() || bytes > kMaxAnswerBytes;
  };
  const bool complete = answer.value("jobComplete", false);
  // The first answer's rows are read only when jobComplete is true, because && skips read_page
  // otherwise. If it is complete and has further pages, its rows are kept and paging resumes from
  // its pageToken.
  if (complete && read_page(answer)) return rows;

  // The job's results: polled until complete, then page by page, within
  // the pages read at most.
  const Json reference = answer.value("jobReference", Json::object());
  const std::string job_id = reference.value("jobId", "");
  const std::string location = reference.value("location", "");
  if (job_id.empty()) throw ToolkitError("BigQuery answered no job to wait for");
  http::Url url = api({"projects", project_id_, "queries", job_id});
  if (!location.empty()) url.query("location", location);
  url.query("timeoutMs", std::to_string(kServerWaitMs));
  auth::GoogleApi::Paging paging;
  paging.next_token = "pageToken";
  // An incomplete job starts polling with no page token. A complete one continues from its second
  // page, so its first page is not read twice.
  paging.first_token = complete ? answer.value("pageToken", "") : "";
  // The page limit is ten times kMaxPages, i.e. 1,000 requests, because polls of an unfinished job
  // count against it too.
  paging.max_pages = kMaxPages * 10;
  const bool finished = auth::GoogleApi::page_through(
      url, paging, [&](http::Url address) { return call(http::Request::get(std::move(address)), deadline); },
      [&](const Json& page) {
        using Page = auth::GoogleApi::Page;
        // A page whose job is not complete yields Page::again instead of having its rows read.
        if (!page.value("jobComplete", false)) return Page::again;
        // Past the size bound the rows read so far are the answer.
        return read_page(page) ? Page::stop : Page::next;
      });
  // Running out of pages, or ending without a stop, is an error rather than a partial result.
  if (!finished) throw ToolkitError("BigQuery query did not finish");
  return rows;
}

// Uses a fresh default-timeout deadline. The dataset and table names go into the path as encoded
// segments.
Json BigQueryApiProcessor::get_table(const std::string& dataset, const std::string& table) {
  return call(http::Request::get(api({"projects", project_id_, "datasets", dataset, "tables", table})),
              std::chrono::steady_clock::now() + kDefaultTimeout);
}

}  // namespace morvane::toolkit
