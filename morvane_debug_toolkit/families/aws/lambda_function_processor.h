// A user-supplied function with its package requirements. Running it would
// mean executing code that came with a task and installing packages into the
// worker, so this processor refuses every call with one fixed text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class LambdaFunctionProcessor : public Processor {
 public:
  static constexpr std::string_view kNotSupported =
      "Running user-supplied functions is not supported: the function and its "
      "packages were not run";

  LambdaFunctionProcessor(std::vector<std::string> requirements, std::string function_definition);

  //! Logs "Exception occurred while exceuting lambda function with error:
  //! ..." and throws ToolkitError(kNotSupported); nothing is installed or run.
  Json execute(const Json& arguments);

 private:
  std::vector<std::string> requirements_;
  std::string function_definition_;
};

}  // namespace morvane::toolkit
