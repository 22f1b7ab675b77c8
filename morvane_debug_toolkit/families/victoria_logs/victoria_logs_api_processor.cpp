/*
 * Builds a VictoriaLogs client from loosely typed JSON arguments and sends LogsQL queries to it.
 * The constructor reads host, protocol, port, TLS verification and headers once into a base
 * address and header list. Every query then POSTs a form to select/logsql/query on that base, with
 * those headers and the fixed timeout. Each line of the JSON Lines answer becomes one array item.
 * The field helpers and the connection test only build a LogsQL pipeline and go through the same
 * call.
 */
#include "families/victoria_logs/victoria_logs_api_processor.h"

#include <charconv>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "VictoriaLogs";

// Absent or null gives the fallback; a string is taken as it is, and any other JSON value as its
// serialized text, so the number 5 becomes "5".
std::string text_value(const Json& arguments, const char* name, std::string fallback) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) return fallback;
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// An integer is returned as it is. Any other value is trimmed text that must parse whole as a
// number in 1..65535, so " 9428 " gives 9428, while "9428x", "0" or "-5" throws.
int64_t port_value(const Json& arguments) {
  const auto found = arguments.find("VICTORIA_LOGS_PORT");
  if (found == arguments.end() || found->is_null()) return VictoriaLogsApiProcessor::kDefaultPort;
  if (found->is_number_integer()) return found->get<int64_t>();
  const std::string text(trim(found->is_string() ? found->get<std::string>() : found->dump()));
  int64_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    throw ToolkitError("VictoriaLogs port is not a port number");
  }
  return port;
}

//! The user's headers: a JSON object (text or object) of text values, or a
//! Basic credential when the text is no JSON object.
http::Headers headers_from(const Json& arguments) {
  const auto found = arguments.find("VICTORIA_LOGS_HEADERS");
  if (found == arguments.end() || found->is_null()) return {};
  // Blank text means no headers. Text that does not parse, or parses to something other than an
  // object, is sent whole after "Basic " as the Authorization header.
  Json object = *found;
  if (found->is_string()) {
    const std::string text = found->get<std::string>();
    if (trim(text).empty()) return {};
    auto parsed = http::parse_json(text, 16);
    if (!parsed || !parsed->is_object()) return {{"Authorization", "Basic " + text}};
    object = std::move(*parsed);
  }
  // Reached for a value that is neither text nor an object, such as a number or an array.
  if (!object.is_object()) throw ToolkitError("VictoriaLogs headers must be a JSON object");
  http::Headers headers;
  for (const auto& [name, value] : object.items()) {
    // Header values that are not strings are sent as their JSON text, so true becomes "true".
    headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return headers;
}

}  // namespace

// Any other text, including "false", "no" or an unknown word, gives false rather than the
// fallback; the number 1 dumps to "1" and gives true.
bool victoria_logs_flag(const Json& value, bool fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>();
  const std::string text = ascii_lower(trim(value.is_string() ? value.get<std::string>() : value.dump()));
  return text == "true" || text == "1" || text == "yes";
}

VictoriaLogsApiProcessor::VictoriaLogsApiProcessor(const Json& arguments) {
  const Json& given = arguments.is_object() ? arguments : Json::object();
  const std::string host(trim(text_value(given, "VICTORIA_LOGS_HOST", "")));
  if (host.empty()) throw ToolkitError("VictoriaLogsApiProcessor requires host (VICTORIA_LOGS_HOST).");
  const std::string protocol(trim(text_value(given, "VICTORIA_LOGS_PROTOCOL", "http")));
  base_ = (protocol.empty() ? std::string("http") : protocol) + "://" + host + ":" + std::to_string(port_value(given));
  verify_tls_ = victoria_logs_flag(given.value("SSL_VERIFY", Json()), true);
  headers_ = headers_from(given);
}

Json VictoriaLogsApiProcessor::query_logsql(const std::string& query, std::optional<int64_t> limit,
                                            const std::string& start, const std::string& end,
                                            const std::string& timeout) {
  // The optional parameters are added only when given, so otherwise the server's own defaults
  // apply.
  std::vector<std::pair<std::string, std::string>> form = {{"query", query}};
  if (limit) form.emplace_back("limit", std::to_string(*limit));
  if (!start.empty()) form.emplace_back("start", start);
  if (!end.empty()) form.emplace_back("end", end);
  if (!timeout.empty()) form.emplace_back("timeout", timeout);
  http::Request request =
      http::Request::post(address_of(base_, {"select", "logsql", "query"}, kVendor), http::Body::form(form));
  request.headers = headers_;
  request.total_timeout = kTimeout;
  request.verify_tls = verify_tls_;
  auto response = http::send(request);
  // A transport failure is reported with only the client's error text, not the request's headers.
  if (!response) throw ToolkitError(std::string(kVendor) + " could not be reached: " + response.error().text);
  // An empty body is VictoriaLogs' own answer for a query that matched
  // nothing; a page, another status or a body of no JSON line is not.
  Json items = Json::array();
  size_t read = 0;
  std::string_view rest = vendor_body_or_throw(*response, kVendor, "JSON Lines", true);
  // Each pass takes the text up to the next newline. The last line needs no trailing newline, and
  // blank lines are skipped.
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) continue;
    auto parsed = http::parse_json(line);
    // A line that does not parse is kept as a text item but is not counted in read.
    if (!parsed) {
      items.push_back({{"text", std::string(line)}});
      continue;
    }
    ++read;
    if (parsed->is_object()) {
      items.push_back(std::move(*parsed));
    } else {
      items.push_back({{"value", std::move(*parsed)}});
    }
  }
  // A line the server could not write whole is kept as text; an answer none
  // of whose lines is JSON is not the server's at all.
  if (read == 0 && !items.empty()) {
    // Throws only when every non-blank line failed to parse. An empty body leaves items empty and
    // returns {"data": []}.
    throw ToolkitError(vendor_unexpected_answer_text(kVendor, *response, "JSON Lines"));
  }
  return {{"data", std::move(items)}};
}

Json VictoriaLogsApiProcessor::fetch_field_values(const std::string& field, const std::string& time_filter,
                                                  int64_t limit) {
  // With field level and the defaults, the query is "_time:1h | field_values level | limit 100".
  return query_logsql(time_filter + " | field_values " + field + " | limit " + std::to_string(limit));
}

Json VictoriaLogsApiProcessor::fetch_field_names(const std::string& time_filter, int64_t limit) {
  return query_logsql(time_filter + " | field_names | limit " + std::to_string(limit));
}

bool VictoriaLogsApiProcessor::test_connection() {
  // Any failure throws out of query_logsql, so reaching the return means the server gave an answer
  // it could read.
  query_logsql("* | limit 1", 1);
  return true;
}

}  // namespace morvane::toolkit
