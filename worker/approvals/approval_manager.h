// Approval records of tool calls that wait for the user's consent, kept in
// the approval_events table of the investigation store.
//
// A record is created "pending" and active, expires APPROVAL_TIMEOUT_SECONDS
// after its creation, and is decided by the user ("approved" or "rejected")
// while it is pending, active and not expired. An expired pending record
// becomes "timeout" when it is looked at (check_and_handle_timeout) or when a
// new record is created; it becomes inactive when a new record is created
// more than CLEANUP_BUFFER_SECONDS after its expiry. Inactive records are
// invisible to every lookup and cannot be decided.
//
// Times are UTC texts in the store's form ("2026-12-13T14:03:27.481512"),
// compared as texts. Every operation that takes an account id restricts
// itself to that account's records when one is given.
//
// Threads: one manager serves every request thread; each thread runs its
// statements on its own connection of the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "worker/investigation_db/investigation_db.h"
#include "worker/json_encoding.h"

namespace morvane {
class Logger;
}  // namespace morvane

namespace morvane::worker {

namespace approvals {

//! How long a pending approval waits for the user.
inline constexpr int64_t kApprovalTimeoutSeconds = 86'400;
//! How long an expired record stays visible before it is deactivated.
inline constexpr int64_t kCleanupBufferSeconds = 60;

namespace approval_status {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kTimeout = "timeout";
}  // namespace approval_status

//! A failure of the approval store; its text is what a caller shows.
class ApprovalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The approval does not exist or is no longer active.
class ApprovalNotFoundError : public ApprovalError {
 public:
  using ApprovalError::ApprovalError;
};

//! An argument of the wrong kind ("status must be one of: ...").
class ApprovalArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

//! The columns of an active approval record that callers read.
struct ApprovalRecord {
  std::string approval_id;
  std::optional<int64_t> account_id;
  std::optional<std::string> investigation_id;
  std::string status;
  std::string expires_at;
  //! The parsed metadata object, or null when none or unreadable.
  OrderedJson metadata;
  std::optional<std::string> actor_id;
};

//! The current time; tests pass their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class ApprovalManager {
 public:
  //! A manager over `db`. `clock` tells the time used for creation,
  //! expiry and every comparison with expires_at.
  ApprovalManager(InvestigationDB& db, Logger& log, Clock clock = std::chrono::system_clock::now);

  InvestigationDB& db() const { return db_; }
  Logger& log() const { return log_; }
  //! The clock's time in the store's text form.
  std::string now_text() const;

  //! Deactivates what has expired (see the header comment), then inserts a
  //! pending, active record expiring kApprovalTimeoutSeconds from now.
  //! `metadata` is an object ({tool_name, tool_args, tool_call_id,
  //! requested_by}) or null. Returns the new approval id.
  //! Throws ApprovalArgumentError ("metadata must be a dictionary") and
  //! ApprovalError ("Error creating approval event: " + cause).
  std::string create_approval_event(std::optional<int64_t> account_id, const OrderedJson& metadata = nullptr,
                                    const std::optional<std::string>& investigation_id = std::nullopt);

  //! Sets the status of an active record and records who decided.
  //! "approved" and "rejected" change only a record that is pending and not
  //! expired; approving also copies the investigation's pending entry of this
  //! approval into its pending_tool_executions (failures there are logged).
  //! Throws ApprovalArgumentError for an unknown status; ApprovalNotFoundError
  //! "Approval <id> not found or already inactive"; ApprovalError "Approval
  //! <id> was already <status>", "Approval <id> has expired" (the record is
  //! then marked timeout) or "Error setting approval status <id>: " + cause.
  bool set_approval_status(std::string_view approval_id, std::string_view status,
                           std::optional<int64_t> account_id = std::nullopt,
                           const std::optional<std::string>& actor_id = std::nullopt);

  //! The status of the active record, or none. Throws ApprovalError
  //! "Error getting approval status <id>: " + cause.
  std::optional<std::string> get_approval_status(std::string_view approval_id,
                                                 std::optional<int64_t> account_id = std::nullopt);

  //! The active record, or none. Throws ApprovalError like get_approval_status.
  std::optional<ApprovalRecord> get_active_approval(std::string_view approval_id,
                                                    std::optional<int64_t> account_id = std::nullopt);

  //! The status of the active record after marking it "timeout" when it is
  //! pending and expired; none when there is no active record or the store
  //! fails (logged).
  std::optional<std::string> check_and_handle_timeout(std::string_view approval_id,
                                                      std::optional<int64_t> account_id = std::nullopt);

  //! Takes the right to run an approved call: in one immediate transaction on
  //! the investigation's latest row, removes every entry with `approval_id`
  //! from the metadata's pending_tool_executions. True only for the caller
  //! that found it there, so a call runs once however many runs resume it.
  //! `while_claimed` runs inside the same transaction once the claim is
  //! made (the run records the call's start there: a claim is never stored
  //! without it). Throws ApprovalError "Error claiming approved execution
  //! <id>: " + cause.
  bool claim_approved_execution(std::string_view investigation_id, std::string_view approval_id,
                                const std::function<void()>& while_claimed = {});

 private:
  //! Times out and deactivates expired records; never throws.
  void cleanup_expired_approvals(std::optional<int64_t> account_id);
  //! The copy into pending_tool_executions that approving makes; never throws.
  void copy_to_pending_executions(std::string_view approval_id, std::optional<int64_t> account_id);
  std::optional<ApprovalRecord> read_active(std::string_view approval_id, std::optional<int64_t> account_id);

  InvestigationDB& db_;
  Logger& log_;
  Clock clock_;
};

//! The context's manager, over get_db(`context`, `data_dir`); created on
//! first use (`data_dir` counts only then). Safe to call from any thread.
ApprovalManager& approval_manager(WorkerContext& context, const std::filesystem::path& data_dir);

}  // namespace approvals
}  // namespace morvane::worker
