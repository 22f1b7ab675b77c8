// Strict reading of a method's parameters from the request's `params`.
// An absent member takes the branch's default; a member present with the
// value null stays null (it is not replaced by the default); a member of the
// wrong JSON type fails with a text that names it. Failures are
// MethodFailure, so they become the reply's `error`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/arg_reader.h"
#include "worker/json_encoding.h"

namespace morvane::worker {

class ParamsReader {
 public:
  //! Fails unless `params` is a JSON object. Keeps a reference to it.
  explicit ParamsReader(const OrderedJson& params);

  //! The member as sent, or `fallback` when it is absent.
  OrderedJson value(std::string_view name, OrderedJson fallback) const;

  //! A text: `fallback` when absent, std::nullopt when null.
  std::optional<std::string> text(std::string_view name, std::optional<std::string> fallback) const;

  //! A text that must be given: absent, null or empty fails with
  //! `failure_text` (the branch's own text, e.g. "Missing 'approval_id' parameter").
  std::string required_text(std::string_view name, std::string_view failure_text) const;

  //! A boolean: `fallback` when absent, std::nullopt when null.
  std::optional<bool> boolean(std::string_view name, bool fallback) const;

  //! A whole number (a fractional number fails): `fallback` when absent,
  //! std::nullopt when null.
  std::optional<std::int64_t> integer(std::string_view name, std::int64_t fallback) const;

 private:
  ArgReader<OrderedJson> params_;
};

}  // namespace morvane::worker
