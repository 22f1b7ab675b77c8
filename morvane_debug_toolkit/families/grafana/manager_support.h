// Pieces the Grafana, Loki and Mimir managers share: API answers with link
// metadata, LogQL cleaning, and Prometheus matrix answers read into series.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/task_results.h"

namespace morvane::toolkit::grafana {

//! The member `key` of `object` when it is a text, else `fallback`.
std::string member_text(const Json& object, std::string_view key, std::string fallback = {});

//! An API_RESPONSE of a 200 answer (`method` on `url`) carrying `body` and
//! {"link": link}.
PlaybookTaskResult api_answer_with_link(Source source, std::string_view method, std::string_view url,
                                        const Json& body, const std::string& link);

//! The LogQL query cleaned and validated; a validation failure is logged as
//! "LogQL query validation warning: ..." and the query cleaned without it.
std::string clean_logql(std::string_view query);

//! The series of a Prometheus range answer ({"data": {"result": [{"metric",
//! "values": [[seconds, "value"], ...]}]}}): the metric's labels, points at
//! the sample time in epoch milliseconds. Malformed points are skipped.
std::vector<Series> matrix_series(const Json& answer);

}  // namespace morvane::toolkit::grafana
