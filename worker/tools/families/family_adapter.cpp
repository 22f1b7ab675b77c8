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

FamilyJson run_guarded(std::string_view log_prefix, const FamilyJson& echo, const std::function<FamilyJson()>& body) {
  std::string error_text;
  try {
    return body();
  } catch (const std::exception& error) {
    error_text = error.what();
  } catch (...) {
    error_text = "Unknown error";
  }
  worker_log().error(std::string(log_prefix) + error_text);
  return tool_failure(error_text, echo);
}

FamilyJson run_guarded_prefixed(std::string_view prefix, const FamilyJson& echo,
                                const std::function<FamilyJson()>& body) {
  FamilyJson answer = run_guarded(prefix, echo, body);
  if (answer.value("success", true) == false && answer.contains("error") && answer["error"].is_string()) {
    answer["error"] = std::string(prefix) + answer["error"].get<std::string>();
  }
  return answer;
}

FamilyJson processor_arguments_of(const toolkit::Connector& connector) {
  auto arguments = toolkit::generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) {
    throw toolkit::ToolkitError("No processor arguments for the " + connector.name().value() + " connector");
  }
  return std::move(*arguments);
}

FamilyJson shape_outcome(const toolkit::TaskOutcome& outcome) {
  if (outcome.is_list) {
    FamilyJson shaped = FamilyJson::array();
    for (const auto& result : outcome.results) shaped.push_back(toolkit::proto_to_dict(&result));
    return shaped;
  }
  if (outcome.results.empty()) return nullptr;
  return toolkit::proto_to_dict(&outcome.results.front());
}

std::optional<std::string> error_text_in(const FamilyJson& shaped) {
  if (shaped.is_array()) {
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
  const FamilyJson& result = shaped.is_array() && !shaped.empty() ? shaped.front() : shaped;
  if (!result.is_object()) return std::nullopt;
  const FamilyJson error = result.value("/api_response/response_body/error"_json_pointer, FamilyJson());
  if (!error.is_string() || error.get_ref<const std::string&>().empty()) return std::nullopt;
  return error.get<std::string>();
}

FamilyJson arg(const FamilyJson& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  if (found == args.end()) return nullptr;
  return *found;
}

std::optional<std::string> text_arg(const FamilyJson& args, std::string_view key) { return ToolArgs(args).text(key); }

std::string required_text_arg(const FamilyJson& args, std::string_view key) {
  auto value = text_arg(args, key);
  if (!value) throw toolkit::ToolkitError("Missing required argument: " + std::string(key));
  return *value;
}

FamilyJson echo_of(const FamilyJson& args, std::initializer_list<const char*> keys) {
  FamilyJson echo = FamilyJson::object();
  for (const char* key : keys) {
    auto value = text_arg(args, key);
    echo[key] = value ? FamilyJson(*value) : FamilyJson(nullptr);
  }
  return echo;
}


}  // namespace morvane::worker::tools
