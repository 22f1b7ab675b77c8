// Approval records and pending tool calls on a real SQLite file, with a clock
// the tests move forward.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "worker/approvals/approval_manager.h"
#include "worker/approvals/pending_tool_calls.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"

namespace morvane::worker::approvals {
namespace approval_store_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using sqlite::Connection;

// Members are built in declaration order: root_, then now_, then db_ (whose path needs root_),
// then manager_ (which needs db_). Reordering the declarations would break construction.
class ApprovalStore : public ::testing::Test {
 protected:
  ApprovalStore()
      : db_(root_.path() / "assets.db", worker_log()),
        manager_(db_, worker_log(), [this] { return now_; }) {}
  // Closes the store before the members are destroyed. root_ is destroyed last, so the directory
  // still exists while the store closes.
  ~ApprovalStore() override { db_.close(); }

  void advance(seconds by) { now_ += by; }
  // Formats the clock the way the manager writes timestamps, so the result can be compared
  // directly with stored columns.
  std::string now_text() const { return manager_.now_text(); }

  // A separate connection that bypasses the manager and is used to read or force raw column
  // values.
  Connection raw() { return Connection(db_.db_path(), 10'000); }
  //! One column of one approval row, as text ("NULL" for null).
  std::string column(const std::string& approval_id, const std::string& name) {
    Connection connection = raw();
    // The column name is pasted into the statement text, so only fixed column names are passed.
    // The id is bound as a parameter.
    auto row = connection.prepare("SELECT " + name + " FROM approval_events WHERE approval_id = ?");
    row.bind(1, approval_id);
    // "<no row>" keeps a missing record apart from a record whose column is null.
    if (!row.step()) return "<no row>";
    return row.optional_text(0).value_or("NULL");
  }
  // Forces states the manager itself would not produce in these tests, such as a deactivated
  // record, an expiry in the past or unreadable metadata.
  void set_column(const std::string& approval_id, const std::string& name, const std::string& value) {
    Connection connection = raw();
    connection.prepare("UPDATE approval_events SET " + name + " = ? WHERE approval_id = ?")
        .bind(1, value)
        .bind(2, approval_id)
        .run();
  }

  // One entry of an investigation's pending_tool_calls list. tool_args is stored as compact JSON
  // text, not as an object, and the approval id and tool call id link it to a record.
  static OrderedJson pending_entry(const std::string& approval_id, const std::string& tool_call_id,
                            const std::string& command = "kubectl delete pod web-1") {
    OrderedJson entry = OrderedJson::object();
    entry["approval_id"] = approval_id;
    entry["tool_call_id"] = tool_call_id;
    entry["tool_name"] = "kubectl_execute_local";
    entry["tool_args"] = OrderedJson::object({{"command", command}}).dump();
    entry["status"] = "pending";
    entry["created_at"] = "2026-03-01T10:00:00";
    return entry;
  }
  //! An approval as the agent asks for one.
  std::string request_approval(const std::optional<std::string>& investigation_id, const std::string& tool_call_id,
                               std::optional<int64_t> account_id = std::nullopt) {
    OrderedJson metadata = OrderedJson::object();
    metadata["tool_name"] = "kubectl_execute_local";
    metadata["tool_args"] = R"({"command": "kubectl delete pod web-1"})";
    metadata["tool_call_id"] = tool_call_id;
    // requested_by is extra metadata beyond what the shell test sends.
    metadata["requested_by"] = "ops@example.test";
    return manager_.create_approval_event(account_id, metadata, investigation_id);
  }
  std::string investigation(const OrderedJson& metadata) {
    NewTurn turn;
    turn.user_message = "why is web down?";
    turn.metadata = metadata;
    // create_investigation returns a pair; its first member is the new investigation's id.
    return db_.create_investigation(turn).first;
  }
  OrderedJson metadata_of(const std::string& investigation_id) { return db_.get_investigation(investigation_id)["metadata"]; }

  morvane::testing::TempDir root_{"morvane-approvals"};
  // 2026-03-01T10:00:00Z; moved only while no other thread reads it.
  std::chrono::system_clock::time_point now_{seconds(1'772'359'200)};
  InvestigationDB db_;
  ApprovalManager manager_;
};

// Runs the action and returns what() of a thrown Error. It returns "<no failure>" if nothing is
// thrown, while exceptions of other types escape and fail the test.
template <class Error>
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no failure>";
}

TEST_F(ApprovalStore, CreateStoresAPendingActiveRecordThatExpiresADayLater) {
  // The clock does not move by itself, so the time read before creation equals the creation time.
  const std::string created_at = now_text();
  const std::string id = request_approval("inv-1", "call-1");
  // The new id is 36 characters long.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(column(id, "status"), "pending");
  EXPECT_EQ(column(id, "is_active"), "1");
  EXPECT_EQ(column(id, "account_id"), "NULL");
  EXPECT_EQ(column(id, "investigation_id"), "inv-1");
  EXPECT_EQ(column(id, "created_at"), created_at);
  EXPECT_EQ(column(id, "updated_at"), created_at);
  // Moving exactly one timeout forward makes now_text() equal creation time plus
  // kApprovalTimeoutSeconds, which is what expires_at must hold.
  advance(seconds(kApprovalTimeoutSeconds));
  EXPECT_EQ(column(id, "expires_at"), now_text());
  EXPECT_EQ(OrderedJson::parse(column(id, "metadata"))["tool_call_id"], "call-1");

  // Created with neither metadata nor investigation, both columns are stored as null.
  const std::string bare = manager_.create_approval_event(std::nullopt);
  EXPECT_EQ(column(bare, "metadata"), "NULL");
  EXPECT_EQ(column(bare, "investigation_id"), "NULL");

  // Lookups see only the given account's records when one is given.
  const std::string scoped = request_approval("inv-1", "call-2", 7);
  // Without an account the lookup is not narrowed. With the wrong account it answers like an
  // unknown id.
  EXPECT_EQ(manager_.get_approval_status(scoped), "pending");
  EXPECT_EQ(manager_.get_approval_status(scoped, 7), "pending");
  EXPECT_EQ(manager_.get_approval_status(scoped, 8), std::nullopt);
  EXPECT_EQ(manager_.get_approval_status("unknown"), std::nullopt);
}

TEST_F(ApprovalStore, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
  // Both an array and a plain string are refused as metadata with ApprovalArgumentError.
  EXPECT_EQ(failure_of<ApprovalArgumentError>([&] { manager_.create_approval_event(std::nullopt, OrderedJson::array()); }),
            "metadata must be a dictionary");
  EXPECT_EQ(failure_of<ApprovalArgumentError>([&] { manager_.create_approval_event(std::nullopt, "text"); }),
            "metadata must be a dictionary");
  const std::string id = request_approval("inv-1", "call-1");
  // An unknown status is refused before any write, so the record is still pending afterwards.
  EXPECT_EQ(failure_of<ApprovalArgumentError>([&] { manager_.set_approval_status(id, "maybe"); }),
            "status must be one of: pending, approved, rejected, timeout");
  EXPECT_EQ(column(id, "status"), "pending");
}

TEST_F(ApprovalStore, OnlyAPendingUnexpiredActiveRecordCanBeDecided) {
  const std::string approved = request_approval("inv-1", "call-1");
  // A successful decision returns true and records the given actor.
  EXPECT_TRUE(manager_.set_approval_status(approved, "approved", std::nullopt, "ops@example.test"));
  EXPECT_EQ(column(approved, "status"), "approved");
  EXPECT_EQ(column(approved, "actor_id"), "ops@example.test");
  // A decision stands: neither the same nor the other decision changes it.
  for (const char* second : {"approved", "rejected"}) {
    // ApprovalError names the status already reached. The record's status and actor stay as they
    // were.
    EXPECT_EQ(failure_of<ApprovalError>([&] { manager_.set_approval_status(approved, second); }),
              "Approval " + approved + " was already approved");
  }
  EXPECT_EQ(column(approved, "status"), "approved");
  EXPECT_EQ(column(approved, "actor_id"), "ops@example.test");

  EXPECT_EQ(failure_of<ApprovalNotFoundError>([&] { manager_.set_approval_status("nope", "rejected"); }),
            "Approval nope not found or already inactive");

  const std::string inactive = request_approval("inv-1", "call-2");
  // A deactivated record is treated as missing, both when deciding and when looking up its status.
  set_column(inactive, "is_active", "0");
  EXPECT_EQ(failure_of<ApprovalNotFoundError>([&] { manager_.set_approval_status(inactive, "approved"); }),
            "Approval " + inactive + " not found or already inactive");
  EXPECT_EQ(manager_.get_approval_status(inactive), std::nullopt);

  const std::string other_account = request_approval("inv-1", "call-3", 7);
  // A wrong account is refused as not found without spending the record, so the right account can
  // still approve it.
  EXPECT_THROW(manager_.set_approval_status(other_account, "approved", 8), ApprovalNotFoundError);
  EXPECT_TRUE(manager_.set_approval_status(other_account, "approved", 7));

  // Past its expiry a pending record times out instead of being decided.
  const std::string expired = request_approval("inv-1", "call-4");
  // One second past the expiry.
  advance(seconds(kApprovalTimeoutSeconds + 1));
  // Approving past the expiry throws and also stores "timeout", leaving actor_id null even though
  // an actor was passed.
  EXPECT_EQ(failure_of<ApprovalError>([&] { manager_.set_approval_status(expired, "approved", std::nullopt, "x"); }),
            "Approval " + expired + " has expired");
  EXPECT_EQ(column(expired, "status"), "timeout");
  EXPECT_EQ(column(expired, "actor_id"), "NULL");
}

TEST_F(ApprovalStore, TheTimeoutCheckMarksOnlyExpiredPendingRecords) {
  const std::string pending = request_approval("inv-1", "call-1");
  const std::string rejected = request_approval("inv-1", "call-2");
  manager_.set_approval_status(rejected, "rejected");
  // Before expiry the check returns the current status and writes nothing.
  EXPECT_EQ(manager_.check_and_handle_timeout(pending), "pending");
  EXPECT_EQ(column(pending, "status"), "pending");

  advance(seconds(kApprovalTimeoutSeconds + 1));
  // Past expiry a pending record becomes "timeout", and updated_at moves to the current time.
  EXPECT_EQ(manager_.check_and_handle_timeout(pending), "timeout");
  EXPECT_EQ(column(pending, "status"), "timeout");
  EXPECT_EQ(column(pending, "updated_at"), now_text());
  // Repeating the check keeps "timeout". A decided record is returned as it is, and an unknown id
  // gives std::nullopt.
  EXPECT_EQ(manager_.check_and_handle_timeout(pending), "timeout");
  EXPECT_EQ(manager_.check_and_handle_timeout(rejected), "rejected");
  EXPECT_EQ(manager_.check_and_handle_timeout("unknown"), std::nullopt);
}

TEST_F(ApprovalStore, CreatingAnApprovalTimesOutAndLaterDeactivatesExpiredOnes) {
  const std::string older = request_approval("inv-1", "call-1");
  const std::string decided = request_approval("inv-1", "call-2");
  manager_.set_approval_status(decided, "approved");
  const std::string other_account = request_approval("inv-1", "call-3", 6);

  // A clean-up for one account leaves other accounts' records alone.
  advance(seconds(kApprovalTimeoutSeconds + 30));
  // A creation for account 5 cleans up only account 5's records, so the record with no account and
  // account 6's record stay pending.
  request_approval("inv-2", "call-4", 5);
  EXPECT_EQ(column(older, "status"), "pending");
  EXPECT_EQ(column(other_account, "status"), "pending");

  // 30 seconds after the expiry: timed out, still visible.
  request_approval("inv-2", "call-5");
  for (const auto& id : {older, other_account}) {
    EXPECT_EQ(column(id, "status"), "timeout");
    EXPECT_EQ(column(id, "is_active"), "1");
  }
  EXPECT_EQ(column(older, "updated_at"), now_text());
  EXPECT_EQ(manager_.get_approval_status(older), "timeout");

  // 61 seconds after the expiry every expired record goes inactive, and a
  // decision is kept.
  advance(seconds(31));
  // This creation deactivates every expired record whatever its status. The approved record keeps
  // "approved" but goes inactive.
  request_approval("inv-2", "call-6");
  EXPECT_EQ(column(decided, "status"), "approved");
  for (const auto& id : {older, decided, other_account}) EXPECT_EQ(column(id, "is_active"), "0") << id;
  // Once inactive, the record is invisible to the status lookup.
  EXPECT_EQ(manager_.get_approval_status(older), std::nullopt);
}

TEST_F(ApprovalStore, AnApprovalExpiredMoreThanAMinuteAgoTimesOutAndGoesInactiveInOneCreation) {
  const std::string older = request_approval("inv-1", "call-1");
  // Both steps, timing out and deactivating, happen in the same creation when the expiry lies more
  // than a minute back.
  advance(seconds(kApprovalTimeoutSeconds + 61));
  request_approval("inv-1", "call-2");
  EXPECT_EQ(column(older, "status"), "timeout");
  EXPECT_EQ(column(older, "is_active"), "0");
}

TEST_F(ApprovalStore, PendingToolCallsCarryTheirCurrentStatusAndResult) {
  const std::string inv = investigation(OrderedJson::object({{"title", "web down"}}));
  const std::string approved = request_approval(inv, "call-a");
  const std::string rejected = request_approval(inv, "call-r");
  const std::string expired = request_approval(inv, "call-t");
  const std::string inactive = request_approval(inv, "call-i");
  const std::string waiting = request_approval(inv, "call-p");
  manager_.set_approval_status(approved, "approved");
  manager_.set_approval_status(rejected, "rejected");
  // The record is made inactive and the expiry is moved into the past directly in the store, not
  // through the manager.
  set_column(inactive, "is_active", "0");
  set_column(expired, "expires_at", "2026-02-01T00:00:00");

  // The entry carries an id with no record and lacks tool_args.
  OrderedJson missing_args = pending_entry("x", "call-x");
  missing_args.erase("tool_args");
  OrderedJson entries = OrderedJson::array({pending_entry(approved, "call-a"), pending_entry(rejected, "call-r"),
                              pending_entry(expired, "call-t"), missing_args, pending_entry(waiting, "call-p"),
                              pending_entry(inactive, "call-i"), pending_entry("no-record", "call-n"),
                              pending_entry("same-args", "call-s")});
  // Stores the list under pending_tool_calls. Entries with no record ("no-record", "same-args")
  // have no approval behind them.
  db_.update_investigation_metadata(inv, OrderedJson::object({{"pending_tool_calls", entries}}));

  const PendingToolCalls found = get_pending_tool_calls_with_status(manager_, inv);
  const OrderedJson& calls = found.pending_tool_calls;
  // The entry without tool_args is dropped, leaving seven entries in stored order.
  ASSERT_EQ(calls.size(), 7u) << calls.dump(2);
  // The inactive record and the entries with no record keep the "pending" they were stored with.
  // Only active records supply a current status.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"call-a", "approved"}, {"call-r", "rejected"}, {"call-t", "timeout"}, {"call-p", "pending"},
      {"call-i", "pending"},  {"call-n", "pending"},  {"call-s", "pending"}};
  for (size_t call_idx = 0; call_idx < expected.size(); ++call_idx) {
    EXPECT_EQ(calls[call_idx]["tool_call_id"], expected[call_idx].first);
    EXPECT_EQ(calls[call_idx]["status"], expected[call_idx].second) << expected[call_idx].first;
  }
  // The lookup itself wrote "timeout" to the expired record.
  EXPECT_EQ(column(expired, "status"), "timeout");

  // The tool arguments as pending_entry dumps them, compact and without spaces.
  const std::string args = R"({"command":"kubectl delete pod web-1"})";
  // The tool call is rebuilt in function-call form, with its arguments left as the stored text.
  EXPECT_EQ(calls[0]["reconstructed_tool_call"],
            OrderedJson::parse(R"({"id": "call-a", "type": "function",
                            "function": {"name": "kubectl_execute_local", "arguments": )" +
                        OrderedJson(args).dump() + "}}"));
  // An approved call gets a result and its text form, but no tool message.
  EXPECT_EQ(calls[0]["tool_result"], approved_tool_result());
  EXPECT_EQ(calls[0]["tool_result_str"],
            R"([{"message": "Tool execution was approved by user", "morvane_show_error_badge": "approved"}])");
  EXPECT_TRUE(calls[0]["tool_result_msg"].is_null());
  // A rejected call gets a tool-role message whose content is the result text.
  EXPECT_EQ(calls[1]["tool_result_msg"],
            OrderedJson::parse(R"({"role": "tool", "tool_call_id": "call-r", "content":
              "[{\"error\": \"Tool execution was rejected by user\", \"morvane_show_error_badge\": \"rejected\"}]"})"));
  EXPECT_EQ(calls[2]["tool_result_str"],
            R"([{"error": "Tool execution timed out waiting for user approval", "morvane_show_error_badge": "timeout"}])");
  // A timed-out call's message carries the same text as its result string.
  EXPECT_EQ(calls[2]["tool_result_msg"]["content"], calls[2]["tool_result_str"]);
  for (const char* key : {"tool_result", "tool_result_str", "tool_result_msg"}) {
    // calls[3] is the waiting call, and a pending call has null result members.
    EXPECT_TRUE(calls[3][key].is_null()) << key;
  }
  // Stored members the lookup does not set are kept.
  EXPECT_EQ(calls[3]["created_at"], "2026-03-01T10:00:00");

  // Maps tool call ids to approval ids. call-x is absent because its entry was dropped.
  EXPECT_EQ(found.existing_approval_ids_map.at("call-r"), rejected);
  EXPECT_FALSE(found.existing_approval_ids_map.contains("call-x"));
  // One signature for seven calls with the same arguments: the first entry's.
  ASSERT_EQ(found.existing_approval_by_signature.size(), 1u);
  // The key is the tool name plus the arguments text, and the first entry's approval (the approved
  // one) is kept.
  EXPECT_EQ(found.existing_approval_by_signature.at({"kubectl_execute_local", args}), approved);
  // to_json() renders the signature map as an array of objects that carry approval_id.
  EXPECT_EQ(found.to_json()["existing_approval_by_signature"][0]["approval_id"], approved);

  // Nothing to report is an empty answer.
  for (const std::string& empty_case : {std::string(), std::string("unknown"), investigation(nullptr)}) {
    const PendingToolCalls none = get_pending_tool_calls_with_status(manager_, empty_case);
    EXPECT_TRUE(none.pending_tool_calls.empty());
    EXPECT_TRUE(none.existing_approval_ids_map.empty());
  }
}

TEST_F(ApprovalStore, ApprovingCopiesThePendingEntryIntoPendingToolExecutionsOnce) {
  const std::string inv = investigation(nullptr);
  const std::string first = request_approval(inv, "call-1");
  const std::string second = request_approval(inv, "call-2");
  // This record's investigation does not exist. Approving still succeeds and copies nothing.
  const std::string elsewhere = request_approval("no-such-investigation", "call-3");
  const OrderedJson entries = OrderedJson::array({pending_entry(first, "call-1"), pending_entry(second, "call-2", "kubectl apply")});
  OrderedJson metadata = OrderedJson::object({{"title", "web down"}, {"pending_tool_calls", entries}});
  // The second was copied already (say by an earlier approval of a record since replaced).
  metadata["pending_tool_executions"] = OrderedJson::array({entries[1]});
  db_.update_investigation_metadata(inv, metadata);

  // first's entry is appended after the one already present. Approving second does not add its
  // entry again, giving the order [entries[1], entries[0]].
  manager_.set_approval_status(first, "approved");
  manager_.set_approval_status(second, "approved");
  EXPECT_TRUE(manager_.set_approval_status(elsewhere, "approved"));
  const OrderedJson stored = metadata_of(inv);
  EXPECT_EQ(stored["pending_tool_executions"], OrderedJson::array({entries[1], entries[0]}));
  // The source list and the other metadata keys are left unchanged.
  EXPECT_EQ(stored["pending_tool_calls"], entries);
  EXPECT_EQ(stored["title"], "web down");

  // Rejecting copies nothing.
  const std::string rejected = request_approval(inv, "call-4");
  OrderedJson more = stored["pending_tool_calls"];
  more.push_back(pending_entry(rejected, "call-4"));
  // update_investigation_metadata keeps keys not named here, so pending_tool_executions survives
  // this write, as the check below shows.
  db_.update_investigation_metadata(inv, OrderedJson::object({{"pending_tool_calls", more}}));
  manager_.set_approval_status(rejected, "rejected");
  EXPECT_EQ(metadata_of(inv)["pending_tool_executions"].size(), 2u);
}

TEST_F(ApprovalStore, AnApprovedExecutionIsClaimedOnce) {
  const std::string inv = investigation(OrderedJson::object({{"title", "web down"}}));
  const std::string id = request_approval(inv, "call-1");
  const OrderedJson entries = OrderedJson::array({pending_entry(id, "call-1")});
  db_.update_investigation_metadata(inv, OrderedJson::object({{"pending_tool_calls", entries}}));
  // Claiming before approval returns false, because nothing has been copied yet.
  EXPECT_FALSE(manager_.claim_approved_execution(inv, id));  // not approved yet
  manager_.set_approval_status(id, "approved");
  // The first claim removes the entry and returns true. A repeat claim finds nothing and returns
  // false.
  EXPECT_TRUE(manager_.claim_approved_execution(inv, id));
  EXPECT_FALSE(manager_.claim_approved_execution(inv, id));
  const OrderedJson stored = metadata_of(inv);
  // The list is left as an empty array, not removed, and other keys are kept.
  EXPECT_EQ(stored["pending_tool_executions"], OrderedJson::array());
  EXPECT_EQ(stored["title"], "web down");
  EXPECT_FALSE(manager_.claim_approved_execution("unknown", id));
}

TEST_F(ApprovalStore, TwoResumesAtOnceClaimAnApprovedExecutionOnce) {
  const std::string inv = investigation(nullptr);
  std::vector<std::string> ids;
  OrderedJson entries = OrderedJson::array();
  // Twenty approvals give twenty separate races.
  for (int call_idx = 0; call_idx < 20; ++call_idx) {
    ids.push_back(request_approval(inv, "call-" + std::to_string(call_idx)));
    entries.push_back(pending_entry(ids.back(), "call-" + std::to_string(call_idx)));
  }
  db_.update_investigation_metadata(inv, OrderedJson::object({{"pending_tool_calls", entries}}));
  // Each approval copies one entry, so the list holds twenty before the races start.
  for (const auto& id : ids) manager_.set_approval_status(id, "approved");
  ASSERT_EQ(metadata_of(inv)["pending_tool_executions"].size(), ids.size());

  for (const auto& id : ids) {
    std::atomic<int> claimed{0};
    // The latch releases both threads together, so their claims overlap.
    std::latch start(2);
    auto claim = [&] {
      start.arrive_and_wait();
      if (manager_.claim_approved_execution(inv, id)) ++claimed;
      db_.close();
    };
    std::thread first(claim);
    std::thread second(claim);
    first.join();
    second.join();
    // Exactly one of the two overlapping claims may win.
    EXPECT_EQ(claimed.load(), 1) << id;
  }
  EXPECT_EQ(metadata_of(inv)["pending_tool_executions"], OrderedJson::array());
}

TEST_F(ApprovalStore, FindsTheNewestActiveApprovalOfAToolCall) {
  const std::string inv = investigation(nullptr);
  const std::string older = request_approval(inv, "call-1");
  // The clock is moved so that later records carry a newer created_at.
  advance(seconds(1));
  const std::string newer = request_approval(inv, "call-1");
  // newer is the newest active record. Its status does not matter, and the lookup still picks it
  // when rejected.
  manager_.set_approval_status(newer, "rejected");
  advance(seconds(1));
  const std::string newest_inactive = request_approval(inv, "call-1");
  set_column(newest_inactive, "is_active", "0");
  const std::string unreadable = request_approval(inv, "call-1");
  // Created after the inactive record but with unreadable metadata. The lookup skips it instead of
  // failing.
  set_column(unreadable, "metadata", "{not json");
  // call-2 belongs to another investigation, so it is not found under inv.
  request_approval("another-investigation", "call-2");

  const auto found = find_active_approval_for_tool_call(manager_, inv, "call-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->approval_id, newer);
  EXPECT_EQ(found->status, "rejected");
  EXPECT_FALSE(find_active_approval_for_tool_call(manager_, inv, "call-2"));
  EXPECT_FALSE(find_active_approval_for_tool_call(manager_, inv, "call-9"));
  (void)older;
}

}  // namespace
}  // namespace approval_store_test
}  // namespace morvane::worker::approvals
