// How a worker method fails: the text of a MethodFailure becomes the failure
// reply's `error`. Every method layer throws it; the request loop catches it.
#pragma once

#include <stdexcept>

namespace morvane::worker {

//! A method's failure; its text is what the caller reads as `error`.
class MethodFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morvane::worker
