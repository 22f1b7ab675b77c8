// The approval commands through the real shell core and the real worker it
// carries, on a temporary data directory whose store the test fills.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "shell/app/setup.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"
#include "worker/approvals/approval_manager.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"

namespace shell {
namespace {

using platform::CommandOutcome;
using testing::Json;
using Stream = shell::ConsoleStream;
namespace fs = std::filesystem;
namespace worker = morvane::worker;

class ApprovalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ignore_sigpipe();
    working_dir_.emplace(root_.path() / "shell");
    xdg_.emplace("XDG_DATA_HOME", (root_.path() / "xdg").string());
    fs::create_directories(data_dir());
    db_ = std::make_unique<worker::InvestigationDB>(data_dir() / "assets.db", worker::worker_log());
    approvals_ = std::make_unique<worker::approvals::ApprovalManager>(*db_, worker::worker_log());

    platform::AppOptions options;
    options.data_dir = data_dir();
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
    testing::set_request_timeout(*app_, testing::kPatience);
    auto started = command("start_python_bridge");
    ASSERT_TRUE(started.ok()) << started.error();
  }
  void TearDown() override {
    if (app_) (void)command("stop_python_bridge");
    app_.reset();
    if (db_) db_->close();
  }

  fs::path data_dir() const { return root_.path() / "xdg" / "com.morvane.morvane"; }
  CommandOutcome command(const std::string& name, const Json& args = Json::object()) {
    return testing::call(*app_, name, args);
  }
  Json ok(const std::string& name, const Json& args) {
    auto outcome = command(name, args);
    EXPECT_TRUE(outcome.ok()) << name << ": " << outcome.error();
    return outcome.ok() ? outcome.value() : Json();
  }
  std::string request_approval(std::optional<int64_t> account_id) {
    worker::Json metadata = worker::Json::object();
    metadata["tool_name"] = "kubectl_execute_local";
    metadata["tool_args"] = R"({"command": "kubectl label node n1 tier=db"})";
    metadata["tool_call_id"] = "call-1";
    return approvals_->create_approval_event(account_id, metadata, "inv-1");
  }
  std::string actor_of(const std::string& approval_id) {
    worker::sqlite::Connection connection(db_->db_path(), 10'000);
    auto row = connection.prepare("SELECT actor_id FROM approval_events WHERE approval_id = ?");
    row.bind(1, approval_id);
    return row.step() ? row.optional_text(0).value_or("NULL") : "<no row>";
  }

  testing::ConsoleRecord console_;
  testing::TempDir root_;
  std::optional<testing::WorkingDir> working_dir_;
  std::optional<testing::ScopedEnv> xdg_;
  std::unique_ptr<worker::InvestigationDB> db_;
  std::unique_ptr<worker::approvals::ApprovalManager> approvals_;
  std::unique_ptr<platform::App> app_;
};

TEST_F(ApprovalCommands, DecideAndAskForwardTheArgumentsAndReturnTheWorkersAnswer) {
  const std::string id = request_approval(7);
  // The account narrows the lookup, so a wrong one finds nothing.
  EXPECT_EQ(ok("get_approval_status", {{"approvalId", id}, {"accountId", 8}}),
            (Json{{"approval_id", id}, {"status", nullptr}}));
  EXPECT_EQ(ok("get_approval_status", {{"approvalId", id}, {"accountId", 7}}),
            (Json{{"approval_id", id}, {"status", "pending"}}));
  EXPECT_TRUE(console_.has(Stream::Out, "🔍 Getting approval status: " + id));

  EXPECT_EQ(ok("approve_tool_call", {{"approvalId", id}, {"accountId", 7}, {"actorId", "ops@example.test"}}),
            (Json{{"success", true}, {"approval_id", id}, {"status", "approved"}}));
  EXPECT_TRUE(console_.has(Stream::Out, "✅ Approving tool call: " + id));
  EXPECT_EQ(actor_of(id), "ops@example.test");
  EXPECT_EQ(ok("get_approval_status", {{"approvalId", id}}), (Json{{"approval_id", id}, {"status", "approved"}}));

  const std::string rejected = request_approval(std::nullopt);
  EXPECT_EQ(ok("reject_tool_call", {{"approvalId", rejected}, {"accountId", nullptr}, {"actorId", nullptr}}),
            (Json{{"success", true}, {"approval_id", rejected}, {"status", "rejected"}}));
  EXPECT_TRUE(console_.has(Stream::Out, "❌ Rejecting tool call: " + rejected));
  EXPECT_EQ(actor_of(rejected), "NULL");
}

TEST_F(ApprovalCommands, WorkerFailuresComeBackAsErrorValues) {
  const std::string id = request_approval(std::nullopt);
  ASSERT_EQ(ok("approve_tool_call", {{"approvalId", id}})["status"], "approved");
  EXPECT_EQ(ok("reject_tool_call", {{"approvalId", id}}),
            (Json{{"error", "Approval " + id + " was already approved"}}));
  EXPECT_EQ(ok("approve_tool_call", {{"approvalId", "nope"}}),
            (Json{{"error", "Approval nope not found or already inactive"}}));
  EXPECT_EQ(ok("approve_tool_call", {{"approvalId", ""}}), (Json{{"error", "Missing 'approval_id' parameter"}}));

  // The command layer rejects what the worker would never see.
  EXPECT_FALSE(command("approve_tool_call").ok());
  EXPECT_FALSE(command("reject_tool_call", {{"approvalId", id}, {"accountId", 4294967296LL}}).ok());
  EXPECT_FALSE(command("get_approval_status", {{"approvalId", id}, {"accountId", "7"}}).ok());
  EXPECT_FALSE(command("reject_tool_call", {{"approvalId", id}, {"actorId", 5}}).ok());
}

}  // namespace
}  // namespace shell
