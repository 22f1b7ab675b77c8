// Pieces the Grafana, Loki and Mimir managers share: form fields with
// defaults, link metadata, ISO texts of epoch seconds, and Prometheus matrix
// answers read into series.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/task_results.h"

namespace morvane::toolkit::grafana {

//! A form field marked sensitive.
protos::FormField sensitive(protos::FormField field);
//! A form field with a text default.
protos::FormField with_default(protos::FormField field, std::string_view value);
//! A form field with a number default.
protos::FormField with_default(protos::FormField field, int64_t value);

//! The optional "SSL Verify" field of the credential forms, "true" by default.
protos::FormField ssl_verify_field();

//! {"link": link}.
Json link_metadata(const std::string& link);

//! A TEXT result carrying {"link": link}.
PlaybookTaskResult text_with_link(Source source, std::string_view text, const std::string& link);

//! An API_RESPONSE of a 200 answer (`method` on `url`) carrying `body` and
//! The optional "SSL Verify" field of the credential forms, "true" by default.
protos::FormField ssl_verify_field();

//! {"link": link}.
PlaybookTaskResult api_answer_with_link(Source source, std::string_view method, std::string_view url,
                                        const Json& body, const std::string& link);

//! The LogQL query cleaned and validated; a validation failure is logged as
//! "LogQL query validation warning: ..." and the query cleaned without it.
std::string clean_logql(std::string_view query);

//! Epoch seconds in UTC with a strftime `pattern`.
std::string format_utc(int64_t epoch_seconds, const char* pattern);
//! Epoch seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_utc(uint64_t epoch_seconds);

//! The series of a Prometheus range answer ({"data": {"result": [{"metric",
//! "values": [[seconds, "value"], ...]}]}}): the metric's labels, points at
//! the sample time in epoch milliseconds. Malformed points are skipped.
std::vector<Series> matrix_series(const Json& answer);

//! The connector's account id as text, "" when unset.
std::string account_text(const Connector& connector);

}  // namespace morvane::toolkit::grafana
