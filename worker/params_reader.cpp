/*
 * Wraps the common ArgReader in a policy that keeps null members and turns each failure into a
 * MethodFailure, so a bad parameter becomes the reply's error. Each getter with a fallback asks
 * given() before reading, so an absent member yields the fallback while a null one still goes
 * through the typed read.
 */
#include "worker/params_reader.h"

#include "worker/method_failure.h"

namespace morvane::worker {

namespace {

void raise_method_failure(const std::string& text) { throw MethodFailure(text); }

// A member present with null is given as null, not replaced by the default.
constexpr ArgPolicy kParamsPolicy{NullArg::kept, ArgWording::method, &raise_method_failure};

}  // namespace

ParamsReader::ParamsReader(const OrderedJson& params) : params_(params, kParamsPolicy) {}

OrderedJson ParamsReader::value(std::string_view name, OrderedJson fallback) const {
  return params_.given(name) ? params_.any(name) : std::move(fallback);
}

std::optional<std::string> ParamsReader::text(std::string_view name, std::optional<std::string> fallback) const {
  return params_.given(name) ? params_.opt_str(name) : fallback;
}

std::string ParamsReader::required_text(std::string_view name, std::string_view failure_text) const {
  auto text = params_.opt_str(name);
  // Reads without given(), so absent and null both leave no text here, and an empty text fails as
  // well.
  if (!text || text->empty()) throw MethodFailure(std::string(failure_text));
  return std::move(*text);
}

std::optional<bool> ParamsReader::boolean(std::string_view name, bool fallback) const {
  return params_.given(name) ? params_.opt_boolean(name) : fallback;
}

std::optional<std::int64_t> ParamsReader::integer(std::string_view name, std::int64_t fallback) const {
  return params_.given(name) ? params_.opt_i64(name) : fallback;
}

}  // namespace morvane::worker
