// The worker's method dispatcher: the single way from a request to the
// worker's functions. It picks the branch by the request's `method`, runs it
// and answers its result, or fails with MethodFailure, whose text becomes the
// failure reply's `error`.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "worker/json_encoding.h"
#include "worker/method_failure.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! The names of the methods the worker answers, in the order they are matched.
std::span<const std::string_view> method_names();

//! Whether the request is answered without waiting on anything: a method
//! that only reads memory, or a request that fails before any branch runs
//! (not an object, no method, an unknown one).
bool answers_at_once(const OrderedJson& request);

//! A request's `method` as text: itself when it is text, "None" when it is
//! absent or null, otherwise its JSON text.
std::string method_text(const OrderedJson& request);

//! Safe to call from several request threads at once.
class Dispatcher {
 public:
  explicit Dispatcher(WorkerContext& context) : context_(context) {}

  //! Runs the branch that `msg["method"]` names (exact, case-sensitive
  //! match) with `msg["params"]` (an empty object when absent).
  //! Throws MethodFailure; a branch may also let other exceptions through.
  OrderedJson handle_message(const OrderedJson& msg) const;

 private:
  WorkerContext& context_;
};

}  // namespace morvane::worker
