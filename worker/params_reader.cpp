#include "worker/params_reader.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/whole_number.h"
#include "worker/method_failure.h"

namespace morvane::worker {

ParamsReader::ParamsReader(const Json& params) : params_(params) {
  if (!params.is_object()) {
    throw MethodFailure(fmt::format("Invalid 'params': expected an object, got {}", json_type_phrase(params)));
  }
}

const Json* ParamsReader::find(std::string_view name) const {
  const auto member = params_.find(name);
  return member == params_.end() ? nullptr : &*member;
}

void ParamsReader::fail_type(std::string_view name, std::string_view expected, const Json& member) const {
  throw MethodFailure(fmt::format("Invalid '{}' parameter: expected {}, got {}", name, expected, json_type_phrase(member)));
}

Json ParamsReader::value(std::string_view name, Json fallback) const {
  const Json* member = find(name);
  return member == nullptr ? std::move(fallback) : *member;
}

std::optional<std::string> ParamsReader::text(std::string_view name, std::optional<std::string> fallback) const {
  const Json* member = find(name);
  if (member == nullptr) return fallback;
  if (member->is_null()) return std::nullopt;
  if (!member->is_string()) fail_type(name, "a string", *member);
  return member->get<std::string>();
}

std::string ParamsReader::required_text(std::string_view name, std::string_view failure_text) const {
  const Json* member = find(name);
  if (member == nullptr || member->is_null()) throw MethodFailure(std::string(failure_text));
  if (!member->is_string()) fail_type(name, "a string", *member);
  const auto& text = member->get_ref<const std::string&>();
  if (text.empty()) throw MethodFailure(std::string(failure_text));
  return text;
}

std::optional<bool> ParamsReader::boolean(std::string_view name, bool fallback) const {
  const Json* member = find(name);
  if (member == nullptr) return fallback;
  if (member->is_null()) return std::nullopt;
  if (!member->is_boolean()) fail_type(name, "a boolean", *member);
  return member->get<bool>();
}

std::optional<std::int64_t> ParamsReader::integer(std::string_view name, std::int64_t fallback) const {
  const Json* member = find(name);
  if (member == nullptr) return fallback;
  if (member->is_null()) return std::nullopt;
  const auto read = read_whole_number<std::int64_t>(*member);
  if (read.fault == WholeNumberFault::out_of_range) {
    throw MethodFailure(
        fmt::format("Invalid '{}' parameter: {} is too {}", name, member->dump(), member->get<double>() > 0 ? "large" : "small"));
  }
  if (read.fault != WholeNumberFault::none) fail_type(name, "a whole number", *member);
  return read.value;
}

}  // namespace morvane::worker
