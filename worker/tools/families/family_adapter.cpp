/*
 * Gives every connector family's tool the same answer shapes and guard. tool_success and
 * tool_failure build {"success", ...} objects and add the echo fields the answer lacks, and
 * run_guarded turns any exception from a tool body into a logged failure answer. shape_outcome
 * turns an executor's TaskOutcome into JSON and puts each result's bulk text into the right
 * member. error_text_in, failure_text_in and response_error_in then search that shaped JSON for a
 * failure text. to_ordered_json moves the sorted result into the worker's ordered JSON without
 * copying its texts, and the arg helpers read the model's arguments.
 */
#include "worker/tools/families/family_adapter.h"

#include <algorithm>
#include <exception>

#include "common/text.h"
#include "core/errors.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "worker/logging.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

// Echo members only fill keys the result lacks, so "success", "data" and "error" are never
// overwritten by an echo field of the same name; an echo that is not an object adds nothing.
FamilyJson with_echo(FamilyJson result, const FamilyJson& echo) {
  if (echo.is_object()) {
    for (const auto& [key, value] : echo.items()) {
      if (!result.contains(key)) result[key] = value;
    }
  }
  return result;
}

//! The `text.output` of one shaped result, if it has one.
const std::string* text_output_of(const FamilyJson& result) {
  // Returns a pointer into `result`, valid only while that JSON lives unchanged; a missing or
  // wrongly typed level at any depth gives null.
  if (!result.is_object()) return nullptr;
  auto text = result.find("text");
  if (text == result.end() || !text->is_object()) return nullptr;
  auto output = text->find("output");
  if (output == text->end() || !output->is_string()) return nullptr;
  return &output->get_ref<const std::string&>();
}

std::optional<std::string> error_output_of(const FamilyJson& result) {
  const std::string* value = text_output_of(result);
  // Grafana's rule, kept as it is: any "error" in the text, "error rate" too.
  if (value == nullptr || ascii_lower(*value).find("error") == std::string::npos) return std::nullopt;
  return *value;
}

std::optional<std::string> prefixed_output_of(const FamilyJson& result,
                                              std::initializer_list<std::string_view> prefixes) {
  const std::string* value = text_output_of(result);
  if (value == nullptr) return std::nullopt;
  for (const auto prefix : prefixes) {
    // substr clamps to the text's length, so a text shorter than the prefix never equals it;
    // prefixes are tried in the given order and the first match returns the whole text.
    if (std::string_view(*value).substr(0, prefix.size()) == prefix) return *value;
  }
  return std::nullopt;
}

}  // namespace

FamilyJson tool_success(FamilyJson data, const FamilyJson& echo) {
  return with_echo(FamilyJson{{"success", true}, {"data", std::move(data)}}, echo);
}

FamilyJson tool_failure(std::string_view error, const FamilyJson& echo) {
  return with_echo(FamilyJson{{"success", false}, {"error", std::string(error)}}, echo);
}

::morvane::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? ::morvane::OrderedJson(*text) : ::morvane::OrderedJson(nullptr);
}

GuardedAnswer run_guarded(std::string_view log_prefix, const FamilyJson& echo, const std::function<FamilyJson()>& body) {
  std::string error_text;
  try {
    // A body that returns a failure answer itself is passed through unlogged; only thrown
    // exceptions reach the log.
    return GuardedAnswer(body());
  } catch (const std::exception& error) {
    error_text = error.what();
  } catch (...) {
    error_text = "Unknown error";
  }
  // The prefix is joined to the text with no separator, so it must carry its own.
  worker_log().error(std::string(log_prefix) + error_text);
  return GuardedAnswer(tool_failure(error_text, echo));
}

GuardedAnswer run_guarded_prefixed(std::string_view prefix, const FamilyJson& echo,
                                   const std::function<FamilyJson()>& body) {
  FamilyJson answer = run_guarded(prefix, echo, body);
  // A missing "success" counts as success. The prefix goes onto any failure answer whose error is
  // a text, including one the body returned itself: prefix "Grafana: " and exception text
  // "timeout" give the error "Grafana: timeout".
  if (answer.value("success", true) == false && answer.contains("error") && answer["error"].is_string()) {
    answer["error"] = std::string(prefix) + answer["error"].get<std::string>();
  }
  return GuardedAnswer(std::move(answer));
}

FamilyJson processor_arguments_of(const toolkit::Connector& connector) {
  auto arguments = toolkit::generate_credentials_dict(connector.type(), connector.keys());
  // An empty result from generate_credentials_dict means the connector's type has no processor
  // arguments.
  if (!arguments) {
    throw toolkit::ToolkitError("No processor arguments for the " + connector.name().value() + " connector");
  }
  return std::move(*arguments);
}

namespace {

// One result converted, with `bulk` (JSON text, possibly empty) as its
// table's or logs' rows, its API response's body or its time series' series.
FamilyJson shaped_result(const toolkit::PlaybookTaskResult& result, toolkit::JsonTextBytes bulk) {
  FamilyJson shaped = toolkit::proto_to_dict(&result);
  // An empty bulk keeps what proto_to_dict produced; otherwise only the first of these kinds
  // present as an object gets the bulk, and the loop stops because the bulk has been moved.
  if (bulk.empty() || !shaped.is_object()) return shaped;
  for (const auto& [kind, member] : {std::pair{"table", "rows"}, {"logs", "rows"}, {"api_response", "response_body"},
                                     {"timeseries", "labeled_metric_timeseries"}}) {
    const auto found = shaped.find(kind);
    if (found == shaped.end() || !found->is_object()) continue;
    (*found)[member] = json_text_value<FamilyJson>(std::move(bulk));
    break;
  }
  return shaped;
}

template <class Outcome, class Rows>
FamilyJson shaped_outcome(Outcome& outcome, Rows take_rows) {
  // A single outcome with no results gives null, while a list outcome with none gives an empty
  // array; a single outcome returns after converting its first result, so any further results are
  // dropped.
  if (!outcome.is_list && outcome.results.empty()) return nullptr;
  FamilyJson shaped = FamilyJson::array();
  for (std::size_t index = 0; index < outcome.results.size(); ++index) {
    FamilyJson one = shaped_result(outcome.results[index], take_rows(index));
    if (!outcome.is_list) return one;
    shaped.push_back(std::move(one));
  }
  return shaped;
}

}  // namespace

FamilyJson shape_outcome(const toolkit::TaskOutcome& outcome) {
  return shaped_outcome(outcome, [&outcome](std::size_t index) {
    // The const overload copies each bulk text; an index past bulk_texts gets an empty text, so
    // that result keeps its converted member.
    return index < outcome.bulk_texts.size() ? outcome.bulk_texts[index] : toolkit::JsonTextBytes();
  });
}

FamilyJson shape_outcome(toolkit::TaskOutcome&& outcome) {
  return shaped_outcome(outcome, [&outcome](std::size_t index) {
    // Moves the outcome's bulk texts out, leaving them empty in the caller's outcome.
    return index < outcome.bulk_texts.size() ? std::move(outcome.bulk_texts[index]) : toolkit::JsonTextBytes();
  });
}

::morvane::OrderedJson to_ordered_json(FamilyJson&& value) {
  using Ordered = ::morvane::OrderedJson;
  // Recurses through the value and moves every member, item, string and binary out of `value`,
  // which is left hollow; numbers, booleans and null fall to the default case and are converted by
  // value.
  switch (value.type()) {
    case FamilyJson::value_t::object: {
      Ordered object(Ordered::value_t::object);
      auto& members = object.get_ref<Ordered::object_t&>();
      members.reserve(value.size());
      // Keys of a sorted object are distinct: each member goes at the end.
      for (auto& [key, member] : value.get_ref<FamilyJson::object_t&>()) {
        members.Ordered::object_t::Container::emplace_back(key, to_ordered_json(std::move(member)));
      }
      return object;
    }
    case FamilyJson::value_t::array: {
      Ordered array(Ordered::value_t::array);
      auto& items = array.get_ref<Ordered::array_t&>();
      items.reserve(value.size());
      for (auto& item : value.get_ref<FamilyJson::array_t&>()) items.push_back(to_ordered_json(std::move(item)));
      return array;
    }
    case FamilyJson::value_t::string:
      return Ordered(std::move(value.get_ref<std::string&>()));
    case FamilyJson::value_t::binary: {
      auto& bytes = value.get_binary();
      if (!bytes.has_subtype()) return Ordered::binary(std::move(static_cast<Ordered::binary_t::container_type&>(bytes)));
      // The subtype is read before the move empties the binary; a binary without one stays without
      // one.
      const auto subtype = bytes.subtype();
      return Ordered::binary(std::move(static_cast<Ordered::binary_t::container_type&>(bytes)), subtype);
    }
    default:
      return Ordered(value);
  }
}

std::optional<std::string> error_text_in(const FamilyJson& shaped) {
  if (shaped.is_array()) {
    // Results are checked in list order; the first whose text contains "error" wins and later ones
    // are not looked at.
    for (const auto& result : shaped) {
      if (auto text = error_output_of(result)) return text;
    }
    return std::nullopt;
  }
  return error_output_of(shaped);
}

std::optional<std::string> failure_text_in(const FamilyJson& shaped,
                                           std::initializer_list<std::string_view> failure_prefixes) {
  if (shaped.is_array()) {
    for (const auto& result : shaped) {
      if (auto text = prefixed_output_of(result, failure_prefixes)) return text;
    }
    return std::nullopt;
  }
  return prefixed_output_of(shaped, failure_prefixes);
}

std::optional<std::string> response_error_in(const FamilyJson& shaped) {
  // Only the first result of a list is checked; an empty list is taken as itself, is not an
  // object, and gives nothing.
  const FamilyJson& result = shaped.is_array() && !shaped.empty() ? shaped.front() : shaped;
  if (!result.is_object()) return std::nullopt;
  // A missing path yields the null default, and null is not a text, so no error is reported.
  const FamilyJson error = result.value("/api_response/response_body/error"_json_pointer, FamilyJson());
  if (!error.is_string() || error.get_ref<const std::string&>().empty()) return std::nullopt;
  return error.get<std::string>();
}

FamilyJson arg(const FamilyJson& args, std::string_view key) {
  // Non-object arguments and a missing key give null; a key present with null also returns null.
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  if (found == args.end()) return nullptr;
  return *found;
}

std::optional<std::string> text_arg(const FamilyJson& args, std::string_view key) { return ToolArgs(args).text(key); }

std::string required_text_arg(const FamilyJson& args, std::string_view key) {
  auto value = text_arg(args, key);
  // Missing, null and empty texts all end here, since text_arg gives nothing for each.
  if (!value) throw toolkit::ToolkitError("Missing required argument: " + std::string(key));
  return *value;
}

FamilyJson echo_of(const FamilyJson& args, std::initializer_list<const char*> keys) {
  FamilyJson echo = FamilyJson::object();
  for (const char* key : keys) {
    auto value = text_arg(args, key);
    // Every listed key is always set, null when absent or empty, so with_echo puts each key into
    // the answer.
    echo[key] = value ? FamilyJson(*value) : FamilyJson(nullptr);
  }
  return echo;
}


}  // namespace morvane::worker::tools
