// Runs one tool through the worker's tool executor, the way a browser
// scenario needs it done outside an investigation: the tool's name (registry
// or model name) and its arguments as JSON text; prints the tool's result as
// one line of JSON. The data directory is $MORVANE_DATA_DIR, as for the worker.
#include <iostream>
#include <string>

#include "worker/tools/tool_executor.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: morvane_run_tool TOOL [ARGUMENTS_JSON]\n";
    return 2;
  }
  using morvane::worker::OrderedJson;
  OrderedJson args = OrderedJson::parse(argc == 3 ? argv[2] : "{}", nullptr, false);
  if (args.is_discarded()) {
    std::cerr << "the arguments are not JSON\n";
    return 2;
  }
  OrderedJson result = morvane::worker::tools::execute_tool(argv[1], args, OrderedJson::object());
  std::cout << result.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << '\n';
  return 0;
}
