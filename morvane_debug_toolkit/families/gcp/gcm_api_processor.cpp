/*
 * Wraps Google Cloud Monitoring, Cloud Logging, Cloud Run, Drive and Sheets for one project. It
 * uses two API clients built from the same project and service-account key: api_ with monitoring
 * scopes, sheets_ with read-only Drive and Sheets scopes. The listing methods page through answers
 * with the shared Google paging helpers. The query methods read their items in place through
 * post_items, telling Google's omitted empty list apart from an answer of another shape with
 * only_members. Most methods log their exception and rethrow it unchanged, so callers still see
 * the original error.
 */
#include "families/gcp/gcm_api_processor.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// Gives the part after the last slash, or the whole text when there is none. For example,
// "projects/p/dashboards/abc" gives "abc".
std::string last_segment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

//! The widgets of every layout a dashboard may have.
std::vector<Json> widgets_of(const Json& dashboard) {
  std::vector<Json> found;
  const auto add = [&](const Json& widget) {
    if (widget.is_object()) found.push_back(widget);
  };
  // Yields an empty array when the holder is not an object or its member is not an array, so a
  // malformed layout part is skipped rather than thrown on.
  const auto list = [](const Json& holder, const char* key) {
    const Json items = holder.is_object() ? holder.value(key, Json::array()) : Json::array();
    return items.is_array() ? items : Json::array();
  };
  // Widgets are collected in the order grid, mosaic tiles, rows, then columns. A dashboard's first
  // match by title therefore follows this order.
  for (const auto& widget : list(dashboard.value("gridLayout", Json::object()), "widgets")) add(widget);
  for (const auto& tile : list(dashboard.value("mosaicLayout", Json::object()), "tiles")) {
    if (tile.is_object()) add(tile.value("widget", Json()));
  }
  for (const auto& row : list(dashboard.value("rowLayout", Json::object()), "rows")) {
    for (const auto& widget : list(row, "widgets")) add(widget);
  }
  for (const auto& column : list(dashboard.value("columnLayout", Json::object()), "columns")) {
    for (const auto& widget : list(column, "widgets")) add(widget);
  }
  return found;
}

//! The first time-series query of a chart or scorecard widget, else null.
Json widget_query(const Json& widget) {
  // An xyChart member that is not an object is skipped. The scorecard is tried only when no chart
  // data set carries a timeSeriesQuery.
  const Json chart = widget.value("xyChart", Json::object());
  if (chart.is_object()) {
    for (const auto& data_set : chart.value("dataSets", Json::array())) {
      if (data_set.is_object() && data_set.contains("timeSeriesQuery")) return data_set["timeSeriesQuery"];
    }
  }
  const Json scorecard = widget.value("scorecard", Json::object());
  if (scorecard.is_object() && scorecard.contains("timeSeriesQuery")) return scorecard["timeSeriesQuery"];
  return Json();
}

//! A Drive search literal: quoted, its backslashes and quotes escaped.
std::string drive_literal(const std::string& text) {
  // Escapes each backslash and single quote with a backslash. For example, O'Brien becomes
  // 'O\'Brien'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

//! A sheet name as an A1 range prefix: quoted, quotes doubled.
std::string a1_sheet(const std::string& name) {
  // Doubles each single quote instead of backslash-escaping it. For example, O'Brien becomes
  // 'O''Brien'.
  std::string out = "'";
  for (const char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

//! Whether `answer` is an object holding no member but `known`: Google
//! leaves an empty list out, so {} (or a page token alone) is its own empty
//! answer, while an object with other members is an answer of another shape.
bool only_members(const Json& answer, std::initializer_list<std::string_view> known) {
  // {} has no members and passes. {"nextPageToken":"x"} passes when that key is known. A
  // non-object never passes.
  if (!answer.is_object()) return false;
  for (auto member = answer.begin(); member != answer.end(); ++member) {
    if (std::find(known.begin(), known.end(), member.key()) == known.end()) return false;
  }
  return true;
}

//! "Cloud Monitoring answered 200 with JSON that is not <expected>: <first
//! words>".
ToolkitError another_shape(const Json& answer, std::string_view expected) {
  // The answer's text is cut to 200 characters by cut_for_log before it goes into the message.
  return ToolkitError("Cloud Monitoring answered 200 with JSON that is not " + std::string(expected) + ": " +
                      cut_for_log(answer.dump(), 200));
}

//! The errors a query answer reports beside (or instead of) its series, in
//! Google's words: each Status's message.
std::string partial_errors(const Json& answer) {
  const auto found = answer.is_object() ? answer.find("partialErrors") : answer.end();
  // No partialErrors member, a non-array one or an empty list all mean no errors. An empty text is
  // how callers tell.
  if (!answer.is_object() || found == answer.end() || !found->is_array() || found->empty()) return {};
  std::string words;
  for (const auto& status : *found) {
    // A status that is not an object is used as the message itself. A message that is not a string
    // is quoted as JSON. Messages are joined with "; " and cut to 2000 characters.
    const Json message = status.is_object() ? status.value("message", Json()) : status;
    const std::string text = message.is_string() ? message.get<std::string>() : message.dump();
    words += (words.empty() ? "" : "; ") + text;
  }
  return cut_for_log(words, 2000);
}

}  // namespace

// project_id is copied into api_ before being moved into sheets_; the member order keeps that copy
// ahead of the move.
GcmApiProcessor::GcmApiProcessor(std::string project_id, const std::string& service_account_json)
    : api_("GCM", project_id, service_account_json, {"cloud-platform", "monitoring.read"}),
      sheets_("Google Sheets", std::move(project_id), service_account_json,
              {"drive.readonly", "spreadsheets.readonly"}) {}

bool GcmApiProcessor::test_connection() {
  // The first page of descriptors is enough to know the project answers;
  // the test keeps within its deadline, the sign-in included.
  const CallDeadline deadline(kConnectionTestDeadline);
  const Json answer = api_.call(deadline.bound(http::Request::get(
      api_.url(std::string(kMonitoring) + "/v3", {"projects", project_id(), "metricDescriptors"}))));
  // listed holds only when metricDescriptors is present and is an array.
  const auto descriptors = answer.is_object() ? answer.find("metricDescriptors") : answer.end();
  const bool listed = answer.is_object() && descriptors != answer.end() && descriptors->is_array();
  // Only the project's own (empty) listing is "none found"; JSON of another
  // shape is no answer of the project's.
  if (!listed && !only_members(answer, {"nextPageToken"})) {
    throw ToolkitError("Failed to connect with GCM. " + std::string(another_shape(answer, "a list of metric descriptors").what()));
  }
  // Reached for an empty listing, an object holding nothing or only a page token, or a present but
  // empty array. All of these count as no descriptors.
  if (!listed || descriptors->empty()) throw ToolkitError("Failed to connect with GCM. No metric descriptors found");
  return true;
}

Json GcmApiProcessor::fetch_metrics_list(size_t max_items) {
  Json descriptors = Json::array();
  // A limit of zero returns at once without any request.
  if (max_items == 0) return descriptors;
  each_metric_descriptor([&](const Json& descriptor) {
    descriptors.push_back(descriptor);
    // Returning false stops the walk once the limit is reached. With max_items 3, the third push
    // makes the size 3 and ends the paging.
    return descriptors.size() < max_items;
  });
  return descriptors;
}

void GcmApiProcessor::each_metric_descriptor(const std::function<bool(const Json&)>& item,
                                             extractors::WalkBound* walk) {
  bool stopped = false;
  const bool ended = auth::GoogleApi::page_through(
      api_.url(std::string(kMonitoring) + "/v3", {"projects", project_id(), "metricDescriptors"}), {},
      [this, walk](http::Url address) {
        // Without a WalkBound each page is a plain GET; with one, each page read goes through
        // walk->read_page.
        if (walk == nullptr) return api_.get(std::move(address));
        return walk->read_page([&] { return api_.get(std::move(address)); });
      },
      [&](const Json& answer) {
        const Json page = answer.value("metricDescriptors", Json::array());
        // A metricDescriptors member that is not an array counts as an empty page.
        for (const auto& descriptor : page.is_array() ? page : Json::array()) {
          if (!item(descriptor)) {
            stopped = true;
            return auth::GoogleApi::Page::stop;
          }
        }
        return auth::GoogleApi::Page::next;
      });
  // stopped tells a stop asked for by the callback apart from page_through ending early. Only the
  // second throws.
  if (!ended && !stopped) {
    throw ToolkitError("stopped after " + std::to_string(kMaxPages) +
                       " pages of metric descriptors; the rest was not listed");
  }
}

void GcmApiProcessor::each_mql_series(const std::string& query, const std::function<void(const Json& series)>& series) {
  try {
    AnswerItems answer =
        api_.post_items(api_.url(std::string(kMonitoring) + "/v3", {"projects", project_id(), "timeSeries"}, "query"),
                        Json{{"query", query}}, ItemsShape{{"timeSeriesData"}});
    // Errors the query met are its failure in Google's words, even beside
    // series: what came would be taken for the whole answer.
    if (const std::string errors = partial_errors(answer.rest()); !errors.empty()) {
      throw ToolkitError("Cloud Monitoring answered 200 to the query with errors: " + errors);
    }
    // Google leaves an empty list out: {} (with the descriptor or a page
    // token alone) is its own empty answer. Anything else without a list of
    // series is a failure, never "no data".
    if (!answer.has_list()) {
      // An empty answer returns without calling `series` even once.
      if (only_members(answer.rest(), {"timeSeriesDescriptor", "nextPageToken", "partialErrors"})) return;
      log_error("'timeSeriesData' not found in response");
      throw another_shape(answer.rest(), "a query result");
    }
    // Each series is handed to the callback in place as it is read.
    answer.for_each([&series](Json& item) { series(item); });
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while executing MQL query: ") + error.what());
    throw;
  }
}

AnswerItems GcmApiProcessor::fetch_logs(const std::string& filter, const std::string& order_by, int64_t page_size,
                                        const std::string& page_token, const std::vector<std::string>& resource_names) {
  try {
    // Without resource names the project itself is searched. The page token is added only when one
    // is given.
    Json body = {{"resourceNames", resource_names.empty() ? Json::array({"projects/" + project_id()}) : Json(resource_names)},
                 {"filter", filter},
                 {"orderBy", order_by},
                 {"pageSize", page_size}};
    if (!page_token.empty()) body["pageToken"] = page_token;
    // The entries are read in place, one at a time; Google leaves an empty
    // list out of its answer.
    AnswerItems answer =
        api_.post_items(api_.url(std::string(kLogging) + "/v2", {"entries"}, "list"), body, ItemsShape{{"entries"}});
    // An entries member that is present but not a list throws. When it is absent the answer is
    // returned holding no list, which callers read as no entries.
    if (!answer.has_list() && answer.rest().contains("entries")) {
      throw ToolkitError("Cloud Logging answered with JSON that is not a list of entries: " +
                         cut_for_log(answer.rest().dump(), 200));
    }
    return answer;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching logs: ") + error.what());
    throw;
  }
}

Json GcmApiProcessor::fetch_dashboards_list() {
  try {
    Json dashboards = Json::array();
    // Every page of dashboards is gathered into one array before returning.
    api_.for_each_page(api_.url(std::string(kMonitoring) + "/v1", {"projects", project_id(), "dashboards"}),
                       "dashboards", [&](const Json& dashboard) { dashboards.push_back(dashboard); });
    return dashboards;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching dashboards: ") + error.what());
    throw;
  }
}

Json GcmApiProcessor::fetch_dashboard(const std::string& dashboard_id) {
  try {
    // Takes either a full resource name or a bare id, since only the last segment is used.
    const std::string id = last_segment(dashboard_id);
    return api_.get(api_.url(std::string(kMonitoring) + "/v1", {"projects", project_id(), "dashboards", id}));
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching dashboard: ") + error.what());
    throw;
  }
}

Json GcmApiProcessor::fetch_dashboard_widget(const std::string& dashboard_id, const std::string& widget_name) {
  const Json dashboard = fetch_dashboard(dashboard_id);
  for (const auto& widget : widgets_of(dashboard)) {
    // The title must equal widget_name exactly. The returned query is null when the widget has no
    // chart or scorecard time-series query.
    if (widget.value("title", Json()) == Json(widget_name)) {
      return Json{{"widget_title", widget_name}, {"query", widget_query(widget)}};
    }
  }
  throw ToolkitError("No widget named '" + widget_name + "' in dashboard " + dashboard_id);
}

Json GcmApiProcessor::fetch_cloud_run_services() {
  try {
    Json services = Json::array();
    // The "-" location lists services across all locations of the project.
    api_.for_each_page(api_.url(std::string(kCloudRun) + "/v2", {"projects", project_id(), "locations", "-", "services"}),
                       "services", [&](const Json& service) {
                         // projects/<p>/locations/<region>/services/<name>
                         const std::string name = service.value("name", "");
                         const size_t at = name.find("/locations/");
                         // 11 is the length of "/locations/". For
                         // "projects/p/locations/us-central1/services/api" this gives region
                         // "us-central1" and service_name "api". With no "/locations/" or no slash
                         // after it, the region is "".
                         const size_t end = at == std::string::npos ? at : name.find('/', at + 11);
                         services.push_back({{"service_name", last_segment(name)},
                                             {"region", end == std::string::npos ? "" : name.substr(at + 11, end - at - 11)}});
                       });
    return services;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching Cloud Run services: ") + error.what());
    throw;
  }
}

Json GcmApiProcessor::find_spreadsheet(const std::string& name) {
  http::Url url = sheets_.url(kDrive, {"files"});
  url.query("q", "name = " + drive_literal(name) +
                     " and mimeType = 'application/vnd.google-apps.spreadsheet' and trashed = false");
  url.query("fields", "files(id,name)");
  // Only the first matching spreadsheet is asked for, shared drives included. A later file with
  // the same name is never seen.
  url.query("pageSize", "1");
  url.query("supportsAllDrives", "true");
  url.query("includeItemsFromAllDrives", "true");
  const Json files = sheets_.get(std::move(url)).value("files", Json::array());
  // Returns null when no file came back or its id is not a string. The name falls back to the one
  // searched for.
  if (!files.is_array() || files.empty() || !files[0].is_object() || !files[0].value("id", Json()).is_string()) {
    return Json();
  }
  return Json{{"id", files[0]["id"]}, {"name", files[0].value("name", name)}};
}

Json GcmApiProcessor::fetch_sheet_values(const std::string& spreadsheet_id, const std::string& sheet_name,
                                         uint64_t max_rows) {
  // The range reads rows 1 through max_rows, at least 1. For example, sheet "Data" with 50 rows
  // gives 'Data'!1:50.
  const std::string range = a1_sheet(sheet_name) + "!1:" + std::to_string(std::max<uint64_t>(max_rows, 1));
  const Json answer = sheets_.get(sheets_.url(kSheets, {"spreadsheets", spreadsheet_id, "values", range}));
  Json rows = Json::array();
  const Json values = answer.value("values", Json::array());
  if (!values.is_array()) return rows;
  for (const auto& row : values) {
    // A max_rows of 0 still requests row 1 but returns no rows. A row that is not an array becomes
    // an empty row, and non-string cells are kept as their JSON text.
    if (rows.size() >= max_rows) break;
    Json cells = Json::array();
    if (row.is_array()) {
      for (const auto& cell : row) cells.push_back(cell.is_string() ? cell.get<std::string>() : cell.dump());
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace morvane::toolkit
