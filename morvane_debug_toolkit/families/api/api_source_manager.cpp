/*
 * Runs a playbook's generic HTTP request task. It builds one http::Request from the task's
 * headers, payload, cookies, timeout and TLS flag, sends it, and packs the status, headers and
 * body into an API response result. JSON held in text fields is parsed with member order kept, and
 * the task's structure fields (headers_json, payload_json) are merged over it, with their whole
 * numbers written as integers. GET and DELETE carry the payload as query values, while POST, PUT
 * and PATCH send it as a body. The constructor registers the single HTTP_REQUEST task type and its
 * form; execute_http_request puts a common prefix on every failure.
 */
#include "families/api/api_source_manager.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/whole_number.h"
#include "core/errors.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::API;
using Method = ApiTask::HttpRequest::Method;

//! A JSON text of the task, members in the order written. Throws the
//! parser's error.
OrderedJson parse_task_json(const std::string& text) { return parse_json_bounded<OrderedJson>(text); }

//! A JSON text of the task: nothing when blank or not valid JSON.
std::optional<OrderedJson> parse_optional(const std::string& text) {
  // Blank and unparsable text both give nothing, and the parse error is dropped here;
  // request_headers parses for itself so that it can report the error.
  if (is_blank(text)) return std::nullopt;
  try {
    return parse_task_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

//! A member value as the text it is sent as: strings as they are, other
//! scalars as their JSON text.
std::optional<std::string> scalar_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  // For example, 5 gives "5" and true gives "true"; null, lists and objects give nothing, so each
  // caller decides how to handle them.
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

//! A structure's value as JSON with its whole numbers written as integers: a
//! structure holds every number as a double, and 3 must not be sent as 3.0.
OrderedJson whole_numbers(const Json& value) {
  if (value.is_number_float()) {
    // For example, 3.0 becomes the integer 3, while a value read_whole_number faults on, such as
    // 2.5, stays a double.
    const auto whole = read_whole_number<int64_t>(value);
    if (whole.fault == WholeNumberFault::none) return whole.value;
    return value.get<double>();
  }
  if (value.is_object()) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [name, member] : value.items()) object[name] = whole_numbers(member);
    return object;
  }
  if (value.is_array()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : value) list.push_back(whole_numbers(item));
    return list;
  }
  return OrderedJson(value);
}

void merge_object(OrderedJson& into, const google::protobuf::Struct& from) {
  const OrderedJson fields = whole_numbers(struct_to_json(from));
  // A structure member replaces a text member of the same name in place; new names are appended at
  // the end.
  for (const auto& [name, value] : fields.items()) into[name] = value;
}

http::Headers request_headers(const ApiTask::HttpRequest& task) {
  OrderedJson merged = OrderedJson::object();
  if (!is_blank(task.headers().value())) {
    try {
      merged = parse_task_json(task.headers().value());
    } catch (const std::exception& error) {
      throw ToolkitError(std::string("The headers are not valid JSON: ") + error.what());
    }
    if (!merged.is_object()) throw ToolkitError("The headers must be a JSON object");
  }
  // The check ignores case: "content-type" written in the headers text stops the default from
  // being added.
  const bool has_content_type = std::any_of(merged.items().begin(), merged.items().end(),
                                            [](const auto& item) { return ascii_lower(item.key()) == "content-type"; });
  if (!has_content_type) merged["Content-Type"] = "application/json";
  // Merged after the default, so a structure member spelled "Content-Type" replaces it.
  if (task.has_headers_json()) merge_object(merged, task.headers_json());

  http::Headers headers;
  for (const auto& [name, value] : merged.items()) {
    // A null value drops the header. For example, {"Content-Type": null} in the headers text
    // counts as present, so no default is added, and then nothing is sent for it.
    if (value.is_null()) continue;
    auto text = scalar_text(value);
    if (!text) throw ToolkitError("The value of header " + name + " must be a text, a number or a boolean");
    headers.emplace_back(name, std::move(*text));
  }
  return headers;
}

//! The payload text parsed (an object, or {} when blank or not JSON) with the
//! payload structure merged in.
OrderedJson payload_object(const ApiTask::HttpRequest& task) {
  OrderedJson payload = parse_optional(task.payload().value()).value_or(OrderedJson::object());
  const bool has_structure = task.has_payload_json() && task.payload_json().fields_size() > 0;
  // A payload text that is JSON but not an object, such as a list, is kept as it is; it only fails
  // when structure fields would need merging into it.
  if (!payload.is_object()) {
    if (has_structure)
      throw ToolkitError(
          "The payload must be a JSON object to take the "
          "payload structure's fields");
    return payload;
  }
  if (has_structure) merge_object(payload, task.payload_json());
  return payload;
}

//! Appends the payload's members as query values: lists give one value per
//! item, null members none, objects their JSON text.
void add_query(http::Url& url, const OrderedJson& payload) {
  // A blank payload arrives here as {} and adds nothing; any other non-object payload is refused
  // for GET and DELETE.
  if (payload.is_object() && payload.empty()) return;
  if (!payload.is_object()) throw ToolkitError("The payload of a GET or DELETE request must be a JSON object");
  for (const auto& [name, value] : payload.items()) {
    // For example, {"tag":["a","b"],"n":3,"x":null} adds tag=a, tag=b and n=3; an object member is
    // added as its JSON text.
    const auto add = [&](const OrderedJson& item) {
      if (item.is_null()) return;
      url.query(name, scalar_text(item).value_or(item.dump()));
    };
    if (value.is_array()) {
      for (const auto& item : value) add(item);
    } else {
      add(value);
    }
  }
}

//! The "Cookie" header of the cookies' JSON object; nothing when the text is
//! blank, not JSON or not an object.
std::optional<std::string> cookie_header(const std::string& text) {
  const auto cookies = parse_optional(text);
  if (!cookies || !cookies->is_object() || cookies->empty()) return std::nullopt;
  std::string header;
  for (const auto& [name, value] : cookies->items()) {
    if (value.is_null()) continue;
    const std::string cookie = scalar_text(value).value_or(value.dump());
    // These characters would end or split the cookie pair, so a value cannot start another cookie
    // or header line.
    const bool bad_name = name.empty() || name.find_first_of("=; \t\r\n") != std::string::npos;
    if (bad_name || cookie.find_first_of(";\r\n") != std::string::npos) {
      throw ToolkitError("Cookie " + cut_for_log(name, 100) +
                         " cannot be sent: a name needs no \"=\", \";\" or "
                         "white space, a value no \";\" or line break");
    }
    // Pairs are joined with "; ", so {"a":"1","b":2} gives "a=1; b=2".
    if (!header.empty()) header += "; ";
    header += name + "=" + cookie;
  }
  // An object whose members are all null gives no header at all.
  if (header.empty()) return std::nullopt;
  return header;
}

std::chrono::seconds request_timeout(const ApiTask::HttpRequest& task) {
  // An absent timeout or one of 0 uses the default; larger values are capped at kMaxTimeout.
  if (!task.has_timeout() || task.timeout().value() == 0) return ApiSourceManager::kDefaultTimeout;
  return std::chrono::seconds(std::min<uint64_t>(task.timeout().value(), ApiSourceManager::kMaxTimeout.count()));
}

Json response_headers(const http::Headers& headers) {
  Json object = Json::object();
  for (const auto& [name, value] : headers) {
    const std::string key = to_valid_utf8(name);
    const std::string text = to_valid_utf8(value);
    // Repeated header names are joined with ", " under one key, after invalid UTF-8 is replaced so
    // that the text can be held in Json.
    if (object.contains(key)) {
      object[key] = object[key].get<std::string>() + ", " + text;
    } else {
      object[key] = text;
    }
  }
  return object;
}

//! The answer's body by its content type: JSON parsed (a list as {"data":
//! list}), text as {"response_text"}, anything else as {"raw_response"}.
Json response_body(const http::Response& response) {
  const std::string content_type = ascii_lower(response.header("Content-Type").value_or(""));
  // A substring match on the lower-cased type, so "application/json; charset=utf-8" counts; JSON
  // is tested before "text".
  if (content_type.find("application/json") != std::string::npos) {
    auto parsed = http::parse_json(response.body);
    if (!parsed) throw ToolkitError("Error: Response content is not valid JSON");
    // A top-level list is wrapped, so the body is always an object.
    if (parsed->is_array()) return Json{{"data", std::move(*parsed)}};
    return std::move(*parsed);
  }
  if (content_type.find("text") != std::string::npos) return Json{{"response_text", to_valid_utf8(response.body)}};
  return Json{{"raw_response", to_valid_utf8(response.body)}};
}

PlaybookTaskResult send_request(const ApiTask::HttpRequest& task) {
  const std::string method_name = ApiTask::HttpRequest::Method_Name(task.method());
  const std::string& url_text = task.url().value();
  auto url = http::Url::parse(trim(url_text));
  if (!url) throw ToolkitError(url.error());

  http::Request request;
  request.method = method_name;
  request.headers = request_headers(task);
  const OrderedJson payload = payload_object(task);
  switch (task.method()) {
    case ApiTask::HttpRequest::GET:
    case ApiTask::HttpRequest::DELETE:
      add_query(*url, payload);
      break;
    case ApiTask::HttpRequest::POST:
    case ApiTask::HttpRequest::PUT:
    case ApiTask::HttpRequest::PATCH: {
      // Only a non-empty object is re-serialized with the merged structure; otherwise the raw
      // payload text is sent unchanged. For example, text that is not JSON parses to {} and goes
      // out byte for byte.
      const bool structured = payload.is_object() ? !payload.empty() : false;
      std::string bytes = structured ? payload.dump() : task.payload().value();
      request.body = http::Body::raw("application/json", std::move(bytes));
      break;
    }
    default:
      throw ToolkitError("Unsupported api method: " + method_name);
  }
  if (auto cookies = cookie_header(task.cookies().value())) request.headers.emplace_back("Cookie", std::move(*cookies));
  request.url = std::move(*url);
  request.total_timeout = request_timeout(task);
  // TLS is verified unless ssl_verify is present and false; an absent flag means verify.
  request.verify_tls = !(task.has_ssl_verify() && !task.ssl_verify().value());
  request.follow_redirects = true;

  log_downstream_request("Playbook Task Downstream Request: Type -> {}, Method -> {}, URL -> {}",
                         {"API", method_name, request.url.describe()});
  const auto response = http::send(request);
  if (!response) throw ToolkitError(response.error().text);

  ApiResponseSpec spec;
  spec.request_method = method_name;
  // As the log line shows it: the address's user-info and query values may
  // hold keys.
  spec.request_url = request.url.describe();
  spec.response_status = static_cast<uint64_t>(response->status);
  spec.response_headers = response_headers(response->headers);
  spec.response_body = response_body(*response);
  return api_response_result(kSource, spec);
}

}  // namespace

// Builds the form shown for the task: a method dropdown of the five supported methods, multiline
// JSON fields, a timeout whose shown default is kDefaultTimeout, and a TLS checkbox.
ApiSourceManager::ApiSourceManager() {
  using protos::BOOLEAN;
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &ApiTask::default_instance();

  auto method = form_field("method", "Method", STRING);
  method.set_form_field_type(protos::DROPDOWN_FT);
  for (const char* name : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    auto* option = method.add_valid_values();
    option->set_type(protos::STRING);
    option->mutable_string()->set_value(name);
  }
  auto headers = form_field("headers", "Headers", STRING, true, "A JSON object of headers");
  headers.set_form_field_type(protos::MULTILINE_FT);
  auto payload = form_field("payload", "Payload", STRING, true, "A JSON body, or the query values of GET and DELETE");
  payload.set_form_field_type(protos::MULTILINE_FT);
  auto timeout = form_field("timeout", "Timeout (in seconds)", LONG, true);
  timeout.mutable_default_value()->set_type(protos::LONG);
  timeout.mutable_default_value()->mutable_long_()->set_value(kDefaultTimeout.count());
  auto cookies = form_field("cookies", "Cookies", STRING, true, "A JSON object of cookies");
  cookies.set_form_field_type(protos::MULTILINE_FT);
  auto ssl_verify = form_field("ssl_verify", "Verify TLS certificates", BOOLEAN, true);
  ssl_verify.set_form_field_type(protos::CHECKBOX_FT);

  // Binds execute_http_request as the task's runner; the form fields are listed in the order they
  // are shown.
  task_type_callable_map[ApiTask::HTTP_REQUEST] =
      TaskTypeEntry{bind(this, &ApiSourceManager::execute_http_request),
                    {},
                    PlaybookTaskResultType::API_RESPONSE,
                    "Trigger an API",
                    "Actions",
                    std::vector<protos::FormField>{method, form_field("url", "URL", STRING), headers, payload, timeout,
                                                   cookies, ssl_verify}};
  connector_type_details = {"API", std::string(WEB)};
}

// The time range and the connector are unused. Any std::exception from building, sending or
// reading the request is rethrown with a common prefix, for example "Error while executing API
// call task: The headers must be a JSON object".
TaskOutcome ApiSourceManager::execute_http_request(const TimeRange& /*time_range*/, const ApiTask& api_task,
                                                   const Connector* /*api_connector*/) const {
  try {
    return TaskOutcome::one(send_request(api_task.http_request()));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing API call task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
