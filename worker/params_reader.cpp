#include "worker/params_reader.h"

#include <fmt/format.h>

#include <limits>

#include "common/json.h"
#include "worker/dispatcher.h"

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
  if (member->is_number_unsigned()) {
    if (member->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw MethodFailure(fmt::format("Invalid '{}' parameter: {} is too large", name, member->get<std::uint64_t>()));
    }
    return static_cast<std::int64_t>(member->get<std::uint64_t>());
  }
  if (!member->is_number_integer()) fail_type(name, "a whole number", *member);
  return member->get<std::int64_t>();
}

}  // namespace morvane::worker
