// The cloud and kubectl gate row by row, with fake kubectl, aws, az and
// gcloud first on PATH: a call that asks or that the tool refuses starts no
// program; a known read runs unasked and reaches its program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/cloud_kubectl_gate_table.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace cloud_kubectl_gate_test {
namespace {

namespace fs = std::filesystem;

const char* gate_name(Gate gate) {
  switch (gate) {
    case Gate::asks: return "asks";
    case Gate::refused: return "refused";
    case Gate::runs: return "runs";
  }
  return "?";
}

std::string program_of(const std::string& tool) {
  if (tool == "aws_cli.execute_script") return "aws";
  if (tool == "azure_cli.execute_script") return "az";
  if (tool == "gcloud_cli.execute_script") return "gcloud";
  return "kubectl";
}

TEST(CloudKubectlGate, EachRowAsksIsRefusedOrRunsAndNothingStartsUnapproved) {
  testing::TempDir dir{"morvane-cloud-gate"};
  testing::FakeCliPath cli{dir.path(), MORVANE_FAKE_CLI_DIR};
  const fs::path written = "/tmp/out";
  const bool existed = fs::exists(written);

  for (const auto& c : cloud_kubectl_gate_table()) {
    SCOPED_TRACE(std::string(c.tool) + " [" + gate_name(c.gate) + "] " + c.command);
    const OrderedJson args = {{"command", c.command}};
    EXPECT_EQ(requires_approval(c.tool, args), c.gate == Gate::asks);
    if (c.gate == Gate::asks) {
      // The agent holds the call for the user; nothing has run.
      EXPECT_TRUE(cli.logged_argv().empty());
      continue;
    }
    const OrderedJson result = execute_tool(c.tool, args, OrderedJson::object());
    const std::vector<std::string> argv = cli.logged_argv();
    if (c.gate == Gate::refused) {
      EXPECT_EQ(result["success"], false) << result.dump();
      EXPECT_TRUE(argv.empty());
    } else {
      ASSERT_FALSE(argv.empty()) << result.dump();
      EXPECT_EQ(argv.front(), program_of(c.tool));
      cli.clear_log();
    }
  }
  if (!existed) {
    EXPECT_FALSE(fs::exists(written));
  }
}

}  // namespace
}  // namespace cloud_kubectl_gate_test
}  // namespace morvane::worker::tools
