// The APM query templates of the Datadog family: per traced operation
// ("trace.flask.request"), groups of metric queries (hits, errors,
// percentiles) with {service} and {env} to fill, and the building of those
// groups from the names of a service's trace metrics.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::toolkit::datadog {

using QueryGroups = std::vector<std::vector<std::string>>;

//! The 24 operations' templates, indexed by operation name (the text between
//! "sum:" and ".hits" of the first query of the first group). Doubled braces
//! stand for literal ones.
const std::map<std::string, QueryGroups>& apm_query_templates();

//! `text` with {service} and {env} filled and doubled braces made single.
std::string fill_template(std::string_view text, std::string_view service, std::string_view env);

//! The operation key of a metric name ("trace.flask.request.hits" →
//! "trace.flask.request"); empty for a name of fewer than two parts.
std::string operation_key(std::string_view metric_name);

//! The query groups for `metric_names`: each operation once, in the order of
//! first appearance; keys without a template are logged and skipped.
QueryGroups build_queries(const std::vector<std::string>& metric_names, std::string_view service = "*",
                          std::string_view env = "prod");

}  // namespace morvane::toolkit::datadog
