/*
 * Builds and throws a ToolArgError naming the refused key and what it must be; the whole-number
 * form picks its sentence by ToolArgWording and quotes the received text.
 */
#include "worker/tools/tool_args.h"

#include "common/text.h"

namespace morvane::worker::tools {

void refuse_arg(std::string_view key, std::string_view what) {
  throw ToolArgError(std::string(key) + " must be " + std::string(what));
}

void refuse_whole_arg(std::string_view key, ToolArgWording wording, std::string_view value_text, long long min,
                      unsigned long long max) {
  const std::string name(key);
  // The value is cut to 200 characters.
  const std::string got = ", got: " + cut_for_log(value_text, 200);
  switch (wording) {
    case ToolArgWording::positive:
      throw ToolArgError(name + " must be a positive whole number" + got);
    case ToolArgWording::bounded:
      throw ToolArgError(name + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + got);
    case ToolArgWording::whole:
      throw ToolArgError(name + " must be a whole number" + got);
    case ToolArgWording::integer:
      // Integer wording, and any value outside these cases, falls through to the shared message,
      // which leaves out the received value.
      break;
  }
  throw ToolArgError(name + " must be an integer");
}

}  // namespace morvane::worker::tools
