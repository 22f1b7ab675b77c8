// The worker's method dispatcher: the single way from a request to the
// worker's functions. It picks the branch by the request's `method`, runs it
// and answers its result, or fails with MethodFailure, whose text becomes the
// failure reply's `error`.
#pragma once

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! A method's failure; its text is what the caller reads as `error`.
class MethodFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The connector types the worker can use, in this order; the credentials
//! file names the same keys.
inline constexpr std::array<std::string_view, 11> kSupportedSources = {
    "sentry", "datadog", "grafana", "signoz", "kubernetes", "github",
    "elasticsearch", "postgres", "aws", "azure", "gcp"};

//! The names of the methods the worker answers, in the order they are matched.
std::span<const std::string_view> method_names();

//! A request's `method` as text: itself when it is text, "None" when it is
//! absent or null, otherwise its JSON text.
std::string method_text(const Json& request);

//! Safe to call from several request threads at once.
class Dispatcher {
 public:
  explicit Dispatcher(WorkerContext& context) : context_(context) {}

  //! Runs the branch that `msg["method"]` names (exact, case-sensitive
  //! match) with `msg["params"]` (an empty object when absent).
  //! Throws MethodFailure; a branch may also let other exceptions through.
  Json handle_message(const Json& msg) const;

 private:
  WorkerContext& context_;
};

}  // namespace morvane::worker
