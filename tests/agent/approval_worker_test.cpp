// The approval methods through the real worker executable, on a data
// directory whose store the test fills and reads through its own connection.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/worker/bridge_process.h"
#include "worker/approvals/approval_manager.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"

namespace morvane::worker::approvals {
namespace approval_worker_test {
namespace {

namespace fs = std::filesystem;
using testing::BridgeProcess;

// Each test gets a fresh temporary root. The test opens its own InvestigationDB on assets.db under
// data_dir() and an ApprovalManager on it, then starts the worker with XDG_DATA_HOME set to the
// root's xdg directory, so both sides use the same store. MORVANE_CREDENTIALS names a file the
// fixture never creates.
class ApprovalMethods : public ::testing::Test {
 protected:
  // The directories must exist before assets.db is opened under them. The worker is started last,
  // once the test's own connection and manager are in place.
  void SetUp() override {
    fs::create_directories(data_dir());
    db_ = std::make_unique<InvestigationDB>(data_dir() / "assets.db", worker_log());
    manager_ = std::make_unique<ApprovalManager>(*db_, worker_log());
    worker_ = std::make_unique<BridgeProcess>(
        MORVANE_BRIDGE_PATH, root_.path(),
        std::map<std::string, std::optional<std::string>>{
            {"XDG_DATA_HOME", (root_.path() / "xdg").string()},
            {"MORVANE_CREDENTIALS", (root_.path() / "missing.yaml").string()}});
  }
  // The worker process is reset before the test's own connection is closed. The null check on db_
  // covers a SetUp that failed before creating it.
  void TearDown() override {
    worker_.reset();
    if (db_) db_->close();
  }

  // Must match the path the worker derives from XDG_DATA_HOME, or the two sides would open
  // different stores.
  fs::path data_dir() const { return root_.path() / "xdg" / "com.morvane.morvane"; }

  //! Sends one request and waits for its reply.
  OrderedJson call(const std::string& method, const OrderedJson& params) {
    // Ids come from incrementing last_id_, so the requests of one test are numbered 1, 2, 3 and so
    // on, in call order.
    OrderedJson request = OrderedJson::object();
    request["id"] = ++last_id_;
    request["method"] = method;
    request["params"] = params;
    worker_->send(request.dump() + "\n");
    // Passes the number of requests sent so far. The returned lines include replies to earlier
    // calls, so the loop picks the one whose id matches this request.
    const auto lines = worker_->wait_for_lines(static_cast<size_t>(last_id_));
    for (const auto& line : lines) {
      OrderedJson reply = OrderedJson::parse(line);
      if (reply["id"] == last_id_) return reply;
    }
    // Returning an empty object makes the callers' reply["ok"] checks fail rather than the test
    // crash.
    ADD_FAILURE() << "no reply to " << request.dump();
    return OrderedJson::object();
  }
  // Asserts a successful reply and hands back only its "result" member.
  OrderedJson result_of(const std::string& method, const OrderedJson& params) {
    OrderedJson reply = call(method, params);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["result"];
  }
  // Asserts a failed reply. If the reply has no "error" member, the empty string is returned.
  std::string error_of(const std::string& method, const OrderedJson& params) {
    OrderedJson reply = call(method, params);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    return reply.value("error", "");
  }

  // Records a pending approval directly through the test's manager, not through the worker. A
  // nullopt investigation_id makes an approval tied to no investigation. Returns the new approval
  // id.
  std::string request_approval(const std::optional<std::string>& investigation_id, const std::string& tool_call_id) {
    OrderedJson metadata = OrderedJson::object();
    metadata["tool_name"] = "kubectl_execute_local";
    metadata["tool_args"] = R"({"command": "kubectl rollout restart deployment/web"})";
    metadata["tool_call_id"] = tool_call_id;
    metadata["requested_by"] = nullptr;
    return manager_->create_approval_event(std::nullopt, metadata, investigation_id);
  }
  // Mirrors the tool fields used by request_approval, so an entry placed in investigation metadata
  // can be compared with what the worker writes back.
  static OrderedJson pending_entry(const std::string& approval_id, const std::string& tool_call_id) {
    OrderedJson entry = OrderedJson::object();
    entry["approval_id"] = approval_id;
    entry["tool_call_id"] = tool_call_id;
    entry["tool_name"] = "kubectl_execute_local";
    entry["tool_args"] = R"({"command": "kubectl rollout restart deployment/web"})";
    entry["status"] = "pending";
    entry["created_at"] = "2026-03-01T10:00:00";
    return entry;
  }
  // Reads actor_id through a separate connection. It returns "NULL" for a null column and "<no
  // row>" when no row matches, so the three outcomes stay distinct in assertions.
  std::string actor_of(const std::string& approval_id) {
    sqlite::Connection connection(db_->db_path(), 10'000);
    auto row = connection.prepare("SELECT actor_id FROM approval_events WHERE approval_id = ?");
    row.bind(1, approval_id);
    return row.step() ? row.optional_text(0).value_or("NULL") : "<no row>";
  }

  morvane::testing::TempDir root_{"morvane-approval-methods"};
  std::unique_ptr<InvestigationDB> db_;
  std::unique_ptr<ApprovalManager> manager_;
  std::unique_ptr<BridgeProcess> worker_;
  // Counts the requests sent; it is also the id of the latest one.
  int last_id_ = 0;
};

TEST_F(ApprovalMethods, ApproveAndRejectDecideAndUpdateTheInvestigation) {
  NewTurn turn;
  turn.user_message = "restart web";
  const std::string inv = db_->create_investigation(turn).first;
  const std::string approve_id = request_approval(inv, "call-1");
  const std::string reject_id = request_approval(inv, "call-2");
  const OrderedJson entries = OrderedJson::array({pending_entry(approve_id, "call-1"), pending_entry(reject_id, "call-2")});
  // The metadata holds a title besides the pending entries, so the later checks can show the
  // worker merges its changes into the metadata rather than replacing it.
  db_->update_investigation_metadata(inv, OrderedJson::object({{"title", "web"}, {"pending_tool_calls", entries}}));

  EXPECT_EQ(result_of("approve_tool_call", {{"approval_id", approve_id}, {"account_id", nullptr},
                                            {"actor_id", "ops@example.test"}}),
            OrderedJson::parse(R"({"success": true, "approval_id": ")" + approve_id + R"(", "status": "approved"})"));
  // The actor_id passed to approve_tool_call ends up in the approval_events row.
  EXPECT_EQ(actor_of(approve_id), "ops@example.test");
  EXPECT_EQ(result_of("get_approval_status", {{"approval_id", approve_id}}),
            OrderedJson::parse(R"({"approval_id": ")" + approve_id + R"(", "status": "approved"})"));

  EXPECT_EQ(result_of("reject_tool_call", {{"approval_id", reject_id}}),
            OrderedJson::parse(R"({"success": true, "approval_id": ")" + reject_id + R"(", "status": "rejected"})"));
  // The rejection made by the worker is seen through the test's own manager, proving it reached
  // the shared store.
  EXPECT_EQ(manager_->get_approval_status(reject_id), "rejected");

  const OrderedJson metadata = db_->get_investigation(inv)["metadata"];
  EXPECT_EQ(metadata["title"], "web");
  // Approving does not change the entry's status in pending_tool_calls; only the rejected entry is
  // rewritten. Instead, the approved entry is copied unchanged into pending_tool_executions.
  EXPECT_EQ(metadata["pending_tool_calls"][0]["status"], "pending");
  EXPECT_EQ(metadata["pending_tool_calls"][1]["status"], "rejected");
  EXPECT_EQ(metadata["pending_tool_executions"], OrderedJson::array({entries[0]}));

  // A decision stands.
  EXPECT_EQ(error_of("reject_tool_call", {{"approval_id", approve_id}}),
            "Approval " + approve_id + " was already approved");
  // The refusal works in both directions, and the message names the status already recorded.
  EXPECT_EQ(error_of("approve_tool_call", {{"approval_id", reject_id}}),
            "Approval " + reject_id + " was already rejected");
}

// The investigation id "gone" has no row. The reject still succeeds and is stored; the failed
// metadata update only shows up in the worker's log.
TEST_F(ApprovalMethods, RejectingWithoutAnInvestigationRowStillRecordsTheDecision) {
  const std::string id = request_approval("gone", "call-1");
  EXPECT_EQ(result_of("reject_tool_call", {{"approval_id", id}})["status"], "rejected");
  EXPECT_EQ(manager_->get_approval_status(id), "rejected");
  EXPECT_TRUE(worker_->wait_for_log("❌ [REJECT] Error updating metadata.pending_tool_calls: "));

  // With no investigation id at all, rejecting fails, and the status stays pending. The lookup
  // therefore happens before the decision is written.
  const std::string orphan = request_approval(std::nullopt, "call-2");
  EXPECT_EQ(error_of("reject_tool_call", {{"approval_id", orphan}}),
            "No investigation_id found for approval_id: " + orphan);
  EXPECT_EQ(manager_->get_approval_status(orphan), "pending");
}

TEST_F(ApprovalMethods, BadOrUnknownApprovalIdsFail) {
  // All three methods share the id checks: an absent id and an empty one give the same message,
  // and a non-string gives a type error.
  for (const char* method : {"approve_tool_call", "reject_tool_call", "get_approval_status"}) {
    EXPECT_EQ(error_of(method, OrderedJson::object()), "Missing 'approval_id' parameter") << method;
    EXPECT_EQ(error_of(method, {{"approval_id", ""}}), "Missing 'approval_id' parameter") << method;
    EXPECT_EQ(error_of(method, {{"approval_id", 42}}), "approval_id must be a string") << method;
  }
  // Only the decision methods report an unknown id as an error; get_approval_status answers it
  // with a null status.
  for (const char* method : {"approve_tool_call", "reject_tool_call"}) {
    EXPECT_EQ(error_of(method, {{"approval_id", "nope"}}), "Approval nope not found or already inactive") << method;
  }
  const std::string id = request_approval("inv", "call-1");
  // A non-string actor_id is refused before anything is recorded, so the approval remains pending.
  EXPECT_EQ(error_of("approve_tool_call", {{"approval_id", id}, {"actor_id", 7}}), "actor_id must be a string");
  EXPECT_EQ(manager_->get_approval_status(id), "pending");

  const std::string stale = request_approval("inv", "call-2");
  {
    // The connection lives only inside this block, so it is closed before the worker is asked
    // about the row.
    sqlite::Connection connection(db_->db_path(), 10'000);
    connection.prepare("UPDATE approval_events SET expires_at = '2000-01-01T00:00:00' WHERE approval_id = ?")
        .bind(1, stale)
        .run();
  }
  // Approving past expires_at fails, and the approval is left marked "timeout".
  EXPECT_EQ(error_of("approve_tool_call", {{"approval_id", stale}}), "Approval " + stale + " has expired");
  EXPECT_EQ(manager_->get_approval_status(stale), "timeout");

  // An unknown id is not an error for this method. A non-string account_id does not make it fail
  // either.
  EXPECT_EQ(result_of("get_approval_status", {{"approval_id", "nope"}, {"account_id", 3}}),
            OrderedJson::parse(R"({"approval_id": "nope", "status": null})"));
}

}  // namespace
}  // namespace approval_worker_test
}  // namespace morvane::worker::approvals
