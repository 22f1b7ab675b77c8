// The AWS family's tools as the worker offers them: unlocked by the
// credentials entry "aws", offered after the families of lower rank.
// Its tools have no definitions: they are never offered to the model, and
// run only when a caller names them.
#include "families/aws/tools/aws_tools.h"

namespace morvane::worker::tools::families {

ToolFamily aws_tool_family() {
  return {.offer_rank = 80,
          .credentials_key = "aws",
          .label = "AWS",
          .model_prefixes = {"aws"},
          .registry = aws_tool_registry()};
}

}  // namespace morvane::worker::tools::families
