/*
 * Helpers shared by the Grafana-family managers. They read a text member from JSON, wrap a body
 * and link into an API_RESPONSE result, clean LogQL with a lenient retry, and read a Prometheus
 * range answer into Series. matrix_series never throws on bad shapes: missing levels give an empty
 * list and bad points are dropped.
 */
#include "families/grafana/manager_support.h"

#include <charconv>
#include <cmath>

#include "families/grafana/frames.h"
#include "core/utils/logql_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit::grafana {

// Returns `fallback` for a non-object, a missing key or a non-text value, so {"uid": 5} with key
// "uid" gives the fallback.
std::string member_text(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

PlaybookTaskResult api_answer_with_link(Source source, std::string_view method, std::string_view url,
                                        const Json& body, const std::string& link) {
  ApiResponseSpec response;
  response.request_method = std::string(method);
  response.request_url = std::string(url);
  response.response_status = 200;
  response.response_body = body;
  PlaybookTaskResult result = api_response_result(source, response);
  set_metadata(result, link_metadata(link));
  return result;
}

// Validation is tried first (true). Only a LogQLValidationError triggers the retry without it; any
// other exception, or one thrown by the retry itself, reaches the caller.
std::string clean_logql(std::string_view query) {
  try {
    return cleanup_logql_query(query, true);
  } catch (const LogQLValidationError& error) {
    log_warning(std::string("LogQL query validation warning: ") + error.what());
    return cleanup_logql_query(query, false);
  }
}

// Any missing or wrong-typed level (data, result) gives an empty list. A result item with no
// values list is skipped, but an item whose points are all bad is still kept, with labels and no
// datapoints.
std::vector<Series> matrix_series(const Json& answer) {
  std::vector<Series> series;
  if (!answer.is_object()) return series;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return series;
  const auto result = data->find("result");
  if (result == data->end() || !result->is_array()) return series;
  for (const auto& item : *result) {
    if (!item.is_object()) continue;
    Series one;
    if (auto metric = item.find("metric"); metric != item.end() && metric->is_object()) {
      // Label values go through cell_text, so non-text label values also become texts.
      for (const auto& [name, value] : metric->items()) one.labels.emplace_back(name, cell_text(value));
    }
    const auto values = item.find("values");
    if (values == item.end() || !values->is_array()) continue;
    for (const auto& point : *values) {
      if (!point.is_array() || point.size() != 2 || !point[0].is_number()) continue;
      double value = 0;
      if (point[1].is_number()) {
        value = point[1].get<double>();
      } else if (point[1].is_string()) {
        const auto& text = point[1].get_ref<const std::string&>();
        // Prometheus writes NaN and infinities as texts.
        if (text == "NaN") {
          value = std::nan("");
        } else if (text == "+Inf" || text == "-Inf") {
          value = text[0] == '-' ? -INFINITY : INFINITY;
        } else {
          // The whole text must parse: "1.5" gives 1.5, while "1.5x" or an empty text drops the
          // point.
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
          if (ec != std::errc() || end != text.data() + text.size()) continue;
        }
      } else {
        continue;
      }
      // Seconds become rounded epoch milliseconds: a sample at 12.3456 s is stored at 12346 ms.
      one.datapoints.emplace_back(static_cast<int64_t>(std::llround(point[0].get<double>() * 1000)), value);
    }
    series.push_back(std::move(one));
  }
  return series;
}

}  // namespace morvane::toolkit::grafana
