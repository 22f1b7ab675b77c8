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
namespace approval_commands_test {
namespace {

using platform::CommandOutcome;
using testing::Json;
using Stream = morvane::ConsoleStream;
namespace fs = std::filesystem;
namespace worker = morvane::worker;

class ApprovalCommands : public testing::ShellWithWorker {
 protected:
  void prepare() override {
    db_ = std::make_unique<worker::InvestigationDB>(data_dir() / "assets.db", worker::worker_log());
    approvals_ = std::make_unique<worker::approvals::ApprovalManager>(*db_, worker::worker_log());
  }
  void TearDown() override {
    ShellWithWorker::TearDown();
    if (db_) db_->close();
  }

  // Creates an approval for investigation "inv-1" that carries a kubectl tool call and returns its
  // id. With std::nullopt no account is stored, and the record can then be decided without giving
  // one.
  std::string request_approval(std::optional<int64_t> account_id) {
    worker::OrderedJson metadata = worker::OrderedJson::object();
    metadata["tool_name"] = "kubectl_execute_local";
    metadata["tool_args"] = R"({"command": "kubectl label node n1 tier=db"})";
    metadata["tool_call_id"] = "call-1";
    return approvals_->create_approval_event(account_id, metadata, "inv-1");
  }
  // Reads actor_id straight from the approval_events table through a connection of its own. It
  // returns "NULL" for a null column and "<no row>" for a missing record, so the two cases never
  // look alike.
  std::string actor_of(const std::string& approval_id) {
    worker::sqlite::Connection connection(db_->db_path(), 10'000);
    auto row = connection.prepare("SELECT actor_id FROM approval_events WHERE approval_id = ?");
    row.bind(1, approval_id);
    return row.step() ? row.optional_text(0).value_or("NULL") : "<no row>";
  }

  // Opened in prepare() on the data directory's assets.db, the store these tests fill and the
  // shell's commands read.
  std::unique_ptr<worker::InvestigationDB> db_;
  std::unique_ptr<worker::approvals::ApprovalManager> approvals_;
};

// The shell's answer for each command is the worker's JSON. The console also shows a line that
// names the approval.
TEST_F(ApprovalCommands, DecideAndAskForwardTheArgumentsAndReturnTheWorkersAnswer) {
  const std::string id = request_approval(7);
  // The account narrows the lookup, so a wrong one finds nothing.
  EXPECT_EQ(ok("get_approval_status", {{"approvalId", id}, {"accountId", 8}}),
            (Json{{"approval_id", id}, {"status", nullptr}}));
  // The account the record was created with finds it, and it is still pending.
  EXPECT_EQ(ok("get_approval_status", {{"approvalId", id}, {"accountId", 7}}),
            (Json{{"approval_id", id}, {"status", "pending"}}));
  EXPECT_TRUE(console_.has(Stream::Out, "🔍 Getting approval status: " + id));

  // Deciding returns success, the id and the new status. The actorId given is written to the
  // record as its actor.
  EXPECT_EQ(ok("approve_tool_call", {{"approvalId", id}, {"accountId", 7}, {"actorId", "ops@example.test"}}),
            (Json{{"success", true}, {"approval_id", id}, {"status", "approved"}}));
  EXPECT_TRUE(console_.has(Stream::Out, "✅ Approving tool call: " + id));
  EXPECT_EQ(actor_of(id), "ops@example.test");
  // Without accountId the lookup is not narrowed, so an account-scoped record is still found.
  EXPECT_EQ(ok("get_approval_status", {{"approvalId", id}}), (Json{{"approval_id", id}, {"status", "approved"}}));

  // An explicit null accountId and actorId are accepted like absent ones, and the actor column
  // stays null.
  const std::string rejected = request_approval(std::nullopt);
  EXPECT_EQ(ok("reject_tool_call", {{"approvalId", rejected}, {"accountId", nullptr}, {"actorId", nullptr}}),
            (Json{{"success", true}, {"approval_id", rejected}, {"status", "rejected"}}));
  EXPECT_TRUE(console_.has(Stream::Out, "❌ Rejecting tool call: " + rejected));
  EXPECT_EQ(actor_of(rejected), "NULL");
}

TEST_F(ApprovalCommands, WorkerFailuresComeBackAsErrorValues) {
  const std::string id = request_approval(std::nullopt);
  // ASSERT stops the test here, since the checks below rely on this record already being approved.
  ASSERT_EQ(ok("approve_tool_call", {{"approvalId", id}})["status"], "approved");
  // The command itself succeeds and the worker's refusal comes back as an "error" member, not as a
  // failed command.
  EXPECT_EQ(ok("reject_tool_call", {{"approvalId", id}}),
            (Json{{"error", "Approval " + id + " was already approved"}}));
  EXPECT_EQ(ok("approve_tool_call", {{"approvalId", "nope"}}),
            (Json{{"error", "Approval nope not found or already inactive"}}));
  // An empty id gets past the command layer, and the worker refuses it with its own message about
  // the parameter.
  EXPECT_EQ(ok("approve_tool_call", {{"approvalId", ""}}), (Json{{"error", "Missing 'approval_id' parameter"}}));

  // The command layer rejects what the worker would never see.
  EXPECT_FALSE(command("approve_tool_call").ok());
  // An account id outside the range the command layer takes fails the command before the worker is
  // asked.
  EXPECT_FALSE(command("reject_tool_call", {{"approvalId", id}, {"accountId", 4294967296LL}}).ok());
  // A string where a number is expected fails the command, even if the text is numeric.
  EXPECT_FALSE(command("get_approval_status", {{"approvalId", id}, {"accountId", "7"}}).ok());
  // A number where actorId expects text fails the command.
  EXPECT_FALSE(command("reject_tool_call", {{"approvalId", id}, {"actorId", 5}}).ok());
}

}  // namespace
}  // namespace approval_commands_test
}  // namespace shell
