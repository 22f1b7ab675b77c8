/*
 * Holds a function definition and its requirements but never runs them: on every call, whatever
 * the arguments, execute logs the refusal text and throws ToolkitError carrying it.
 */
#include "families/aws/lambda_function_processor.h"

#include <utility>

#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

LambdaFunctionProcessor::LambdaFunctionProcessor(std::vector<std::string> requirements, std::string function_definition)
    : requirements_(std::move(requirements)), function_definition_(std::move(function_definition)) {}

Json LambdaFunctionProcessor::execute(const Json& /*arguments*/) {
  log_error("Exception occurred while exceuting lambda function with error: " + std::string(kNotSupported));
  throw ToolkitError(std::string(kNotSupported));
}

}  // namespace morvane::toolkit
