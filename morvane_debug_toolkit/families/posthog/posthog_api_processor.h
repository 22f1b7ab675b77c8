// PostHog's REST API for one project, with a personal API key as bearer
// token. Every call goes through the one HTTP client with the toolkit's
// 90-second time-out; the project id and other ids reach paths only as
// encoded segments, filters only as encoded query values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class PosthogApiProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  using Properties = std::vector<std::pair<std::string, std::string>>;

  PosthogApiProcessor(std::string host, std::string api_key, std::string project_id);

  //! Property definitions read per page.
  static constexpr int64_t kPageSize = 500;

  //! GET /api/users/@me/: true when its team's project id is the
  //! processor's, else throws "No project with id ID found."; any answer
  //! but the user with its team throws with the vendor's words or what came
  //! instead.
  bool test_connection() override;
  //! The rows of a HogQL query's answer, read in place: its `results`, at
  //! most `most_rows` of them kept (the others counted), `columns` and the
  //! other members in rest(). Any other answer, and a transport failure,
  //! throws with the vendor's words.
  AnswerItems execute_hogql_query(const std::string& query,
                                  std::size_t most_rows = std::numeric_limits<std::size_t>::max());

  //! The JSON answers of the listings; nothing on failure (logged).
  std::optional<Json> fetch_projects();
  std::optional<Json> fetch_dashboard_templates();
  //! The answer's `results`.
  std::optional<Json> fetch_group_types();

  //! The answer's `results` ([] on failure, logged). Property filters are
  //! sent as a JSON list of {"key", "value", "operator": "exact"}.
  Json fetch_events(const std::string& event, const Properties& properties, const std::string& person_id,
                    int64_t limit = 100, const std::string& after = {}, const std::string& before = {});
  //! One person (in a list) when `distinct_id` is given.
  Json fetch_persons(const std::string& distinct_id, const std::string& search, const Properties& properties,
                     int64_t limit = 100, int64_t offset = 0);
  Json fetch_groups(const std::string& group_type, const std::string& group_key, const std::string& search,
                    int64_t limit = 100, int64_t offset = 0);
  //! One cohort (in a list) when `cohort_id` is given.
  Json fetch_cohorts(const std::string& cohort_id, const std::string& search, int64_t limit = 100,
                     int64_t offset = 0);
  Json fetch_property_definitions(int64_t limit = 1000, int64_t offset = 0);
  //! Every property definition, page after page, up to the extraction
  //! bound. With `unread`, a failed page or the bound stops the walk there:
  //! what was read is answered and `unread` says why the rest was not;
  //! without it they throw.
  Json property_definitions(std::string* unread = nullptr) const;

 private:
  http::Url address(std::initializer_list<std::string_view> segments) const;
  http::Request request(http::Url url) const;
  //! The JSON of a 200 answer, else nothing (logged with `what`).
  std::optional<Json> get_json(http::Url url, const std::string& what) const;
  //! `results` of a listing, an object answer as a one-element list.
  Json results_of(http::Url url, const std::string& what, bool single) const;

  std::string host_;
  std::string api_key_;
  std::string project_id_;
};

}  // namespace morvane::toolkit
