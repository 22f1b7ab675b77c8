/*
 * Keeps approval records in the approval_events table and hands approved tool calls to the
 * investigation's latest explorer_chats row through its metadata JSON. Creating a record first
 * times out and deactivates expired ones for the same account. set_approval_status decides with
 * one conditional UPDATE and, when no row changed, reads the record back to tell the caller why.
 * Approving then copies the matching pending_tool_calls entry into pending_tool_executions, and
 * claim_approved_execution later removes it under an immediate transaction so that only one run
 * gets it. Every time comes from the injected clock as UTC text, and times are compared as
 * strings.
 */
#include "worker/approvals/approval_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "worker/logging.h"

namespace morvane::worker::approvals {

namespace {

using namespace approval_status;

// Valid statuses for set_approval_status. std::find compares each const char* with the string_view
// by content.
constexpr const char* kStatuses[] = {kPending, kApproved, kRejected, kTimeout};

// Compact output with no indent. Non-ASCII is not escaped, and invalid UTF-8 is replaced instead
// of throwing.
std::string to_text(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

//! " AND account_id = ?" when an account is given; its value is bound last.
std::string account_clause(const std::optional<int64_t>& account_id) {
  // The clause's placeholder is always the last one, so each caller binds the account at the index
  // after its other parameters.
  return account_id ? " AND account_id = ?" : "";
}

//! Parsed metadata of a row: an object, or an empty object when the text is
//! missing or is not a JSON object.
OrderedJson parse_object(const std::optional<std::string>& text) {
  // Missing, empty, unparsable and non-object texts all become {}, so callers can edit the result
  // as an object.
  if (!text || text->empty()) return OrderedJson::object();
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(*text);
  if (parsed.is_discarded() || !parsed.is_object()) return OrderedJson::object();
  return parsed;
}

// Entries that are not objects, or whose approval_id is missing or not a string, never match.
bool has_approval_id(const OrderedJson& entry, std::string_view approval_id) {
  if (!entry.is_object()) return false;
  const auto found = entry.find("approval_id");
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == approval_id;
}

// Ties on created_at fall to the higher id, so exactly one row is chosen.
constexpr const char* kLatestRow =
    "SELECT id, metadata FROM explorer_chats WHERE investigation_id = ? AND is_latest_investigation = 1 "
    "ORDER BY created_at DESC, id DESC LIMIT 1";

//! The investigation's latest row: (record id, metadata text).
std::optional<std::pair<int64_t, std::optional<std::string>>> latest_row(sqlite::Connection& db,
                                                                         std::string_view investigation_id) {
  auto row = db.prepare(kLatestRow);
  row.bind(1, investigation_id);
  if (!row.step()) return std::nullopt;
  return std::make_pair(row.integer(0), row.optional_text(1));
}

// Writes the whole metadata object back and stamps updated_at.
void write_metadata(sqlite::Connection& db, int64_t record_id, const OrderedJson& metadata, const std::string& now) {
  db.prepare("UPDATE explorer_chats SET metadata = ?, updated_at = ? WHERE id = ?")
      .bind(1, to_text(metadata))
      .bind(2, now)
      .bind(3, record_id)
      .run();
}

}  // namespace

ApprovalManager::ApprovalManager(InvestigationDB& db, Logger& log, Clock clock)
    : db_(db), log_(log), clock_(std::move(clock)) {}

std::string ApprovalManager::now_text() const { return utc_time_text(clock_()); }

void ApprovalManager::cleanup_expired_approvals(std::optional<int64_t> account_id) {
  try {
    sqlite::Connection& db = db_.connection();
    const auto now = clock_();
    const std::string now_text = utc_time_text(now);
    // For example, with now at 12:01:00, stale_before is 12:00:00. A record expiring at 12:00:30
    // is timed out now but stays active until a cleanup after 12:01:30.
    const std::string stale_before = utc_time_text(now - std::chrono::seconds(kCleanupBufferSeconds));

    // First pass: active pending records whose expiry has passed become "timeout".
    auto timeout = db.prepare(
        "UPDATE approval_events SET status = 'timeout', updated_at = ? "
        "WHERE is_active = 1 AND status = 'pending' AND expires_at <= ?" + account_clause(account_id));
    timeout.bind(1, now_text).bind(2, now_text);
    if (account_id) timeout.bind(3, *account_id);
    timeout.run();
    // changes() counts the rows of the statement just run, which is only logged.
    if (const int64_t timed_out = db.changes(); timed_out > 0) {
      log_.info(fmt::format("⏰ Marked {} expired approval(s) as timeout", timed_out));
    }

    // Second pass: any active record of any status whose expiry lies more than
    // kCleanupBufferSeconds back becomes inactive and vanishes from every lookup.
    auto deactivate = db.prepare(
        "UPDATE approval_events SET is_active = 0, updated_at = ? "
        "WHERE is_active = 1 AND expires_at <= ?" + account_clause(account_id));
    deactivate.bind(1, now_text).bind(2, stale_before);
    if (account_id) deactivate.bind(3, *account_id);
    deactivate.run();
    if (const int64_t deactivated = db.changes(); deactivated > 0) {
      log_.info(fmt::format("🧹 Deactivated {} expired approval(s)", deactivated));
    }
  } catch (const std::exception& error) {
    // Failures are only logged, so create_approval_event goes on to insert.
    log_.warning(fmt::format("⚠️ Failed to clean up expired approvals: {}", error.what()));
  }
}

std::string ApprovalManager::create_approval_event(std::optional<int64_t> account_id, const OrderedJson& metadata,
                                                   const std::optional<std::string>& investigation_id) {
  // Null metadata is allowed and stored as SQL NULL; arrays, strings and numbers are refused.
  if (!metadata.is_null() && !metadata.is_object()) throw ApprovalArgumentError("metadata must be a dictionary");
  cleanup_expired_approvals(account_id);
  try {
    const auto now = clock_();
    const std::string created_at = utc_time_text(now);
    const std::string approval_id = new_uuid_text();
    db_.connection()
        .prepare("INSERT INTO approval_events (approval_id, account_id, investigation_id, status, expires_at, "
                 "metadata, is_active, created_at, updated_at) VALUES (?, ?, ?, 'pending', ?, ?, 1, ?, ?)")
        .bind(1, approval_id)
        .bind_or_null(2, account_id)
        .bind_or_null(3, investigation_id)
        .bind(4, utc_time_text(now + std::chrono::seconds(kApprovalTimeoutSeconds)))
        .bind_or_null(5, metadata.is_null() ? std::nullopt : std::optional<std::string>(to_text(metadata)))
        .bind(6, created_at)
        .bind(7, created_at)
        .run();
    log_.info(fmt::format("Created approval event {} for account {}, investigation {}", approval_id,
                          account_id ? std::to_string(*account_id) : "local", investigation_id.value_or("none")));
    return approval_id;
  } catch (const std::exception& error) {
    // Any store or binding failure is rethrown with the fixed prefix callers show.
    throw ApprovalError(fmt::format("Error creating approval event: {}", error.what()));
  }
}

std::optional<ApprovalRecord> ApprovalManager::read_active(std::string_view approval_id,
                                                           std::optional<int64_t> account_id) {
  // The is_active filter keeps deactivated records out of every lookup built on this.
  auto row = db_.connection().prepare(
      "SELECT approval_id, account_id, investigation_id, status, expires_at, metadata, actor_id "
      "FROM approval_events WHERE approval_id = ? AND is_active = 1" + account_clause(account_id));
  row.bind(1, approval_id);
  if (account_id) row.bind(2, *account_id);
  if (!row.step()) return std::nullopt;
  ApprovalRecord record;
  record.approval_id = row.text(0);
  if (!row.is_null(1)) record.account_id = row.integer(1);
  record.investigation_id = row.optional_text(2);
  record.status = row.text(3);
  record.expires_at = row.text(4);
  if (auto text = row.optional_text(5)) {
    OrderedJson parsed = parse_json_or_discarded<OrderedJson>(*text);
    // Unparsable metadata becomes null here, unlike parse_object, which gives {}.
    record.metadata = parsed.is_discarded() ? OrderedJson(nullptr) : std::move(parsed);
  }
  record.actor_id = row.optional_text(6);
  return record;
}

bool ApprovalManager::set_approval_status(std::string_view approval_id, std::string_view status,
                                          std::optional<int64_t> account_id,
                                          const std::optional<std::string>& actor_id) {
  if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses)) {
    throw ApprovalArgumentError("status must be one of: pending, approved, rejected, timeout");
  }
  // "pending" and "timeout" are set on any active record; only decisions carry the extra
  // conditions.
  const bool is_decision = status == kApproved || status == kRejected;
  try {
    sqlite::Connection& db = db_.connection();
    const std::string now = now_text();
    // A decision applies only to a record still waiting for one; the one
    // statement makes a decision and a time-out racing on it end in one state.
    std::string sql = "UPDATE approval_events SET status = ?, updated_at = ?, actor_id = ? "
                      "WHERE approval_id = ? AND is_active = 1";
    // A decision needs the record still pending and its expiry still in the future, both checked
    // in the same UPDATE.
    if (is_decision) sql += " AND status = 'pending' AND expires_at > ?";
    sql += account_clause(account_id);
    auto update = db.prepare(sql);
    update.bind(1, status).bind(2, now).bind_or_null(3, actor_id).bind(4, approval_id);
    // Parameter numbering: with a decision, the time is ?5 and the account ?6; otherwise the
    // account is ?5.
    int next = 5;
    if (is_decision) update.bind(next++, now);
    if (account_id) update.bind(next, *account_id);
    update.run();

    // No row changed. The record is gone, was already decided, or is pending but expired; the code
    // reads it back to tell which.
    if (db.changes() == 0) {
      const auto record = read_active(approval_id, account_id);
      if (!record) throw ApprovalNotFoundError(fmt::format("Approval {} not found or already inactive", approval_id));
      if (record->status != kPending) {
        throw ApprovalError(fmt::format("Approval {} was already {}", approval_id, record->status));
      }
      // Pending but past its expiry: it times out instead.
      const auto now_status = check_and_handle_timeout(approval_id, account_id);
      if (now_status && *now_status != kPending && *now_status != kTimeout) {
        throw ApprovalError(fmt::format("Approval {} was already {}", approval_id, *now_status));
      }
      // Reached when this call or another one timed the record out, and also when the check fails
      // (nullopt).
      throw ApprovalError(fmt::format("Approval {} has expired", approval_id));
    }
    log_.info(fmt::format("✅ Approval {} set to {} by {}", approval_id, status, actor_id.value_or("unknown")));
  } catch (const ApprovalError&) {
    // ApprovalError and its subclass ApprovalNotFoundError pass through unwrapped.
    throw;
  } catch (const std::exception& error) {
    throw ApprovalError(fmt::format("Error setting approval status {}: {}", approval_id, error.what()));
  }
  // The copy runs after the status is stored. Its failures are logged inside it and never change
  // the result.
  if (status == kApproved) copy_to_pending_executions(approval_id, account_id);
  return true;
}

void ApprovalManager::copy_to_pending_executions(std::string_view approval_id, std::optional<int64_t> account_id) {
  try {
    const auto record = read_active(approval_id, account_id);
    // Without an investigation id there is no metadata row to update.
    if (!record || !record->investigation_id || record->investigation_id->empty()) {
      log_.warning(fmt::format("⚠️ [APPROVAL] No investigation_id for approval {}; pending_tool_executions unchanged",
                               approval_id));
      return;
    }
    const std::string& investigation_id = *record->investigation_id;
    sqlite::Connection& db = db_.connection();
    // The write lock is taken before the read, so no other writer can change the metadata between
    // reading it and writing it back.
    sqlite::ImmediateTransaction transaction(db);
    const auto row = latest_row(db, investigation_id);
    if (!row) {
      log_.warning(fmt::format("⚠️ [APPROVAL] No investigation row for {}; pending_tool_executions unchanged",
                               investigation_id));
      return;
    }
    OrderedJson metadata = parse_object(row->second);
    // value() returns a copy. `entry` points into this copy, which stays unchanged while metadata
    // is edited below.
    const OrderedJson pending = metadata.value("pending_tool_calls", OrderedJson::array());
    const OrderedJson* entry = nullptr;
    if (pending.is_array()) {
      const auto found = std::find_if(pending.begin(), pending.end(),
                                      [&](const OrderedJson& item) { return has_approval_id(item, approval_id); });
      if (found != pending.end()) entry = &*found;
    }
    if (entry == nullptr) {
      log_.warning(fmt::format("⚠️ [APPROVAL] No pending tool call with approval_id {} in investigation {}",
                               approval_id, investigation_id));
      return;
    }
    OrderedJson& executions = metadata["pending_tool_executions"];
    // A missing or non-array pending_tool_executions is replaced by an empty array.
    if (!executions.is_array()) executions = OrderedJson::array();
    // Approving twice adds the entry only once.
    if (std::any_of(executions.begin(), executions.end(),
                    [&](const OrderedJson& item) { return has_approval_id(item, approval_id); })) {
      log_.info(fmt::format("ℹ️ [APPROVAL] Approval {} is already in pending_tool_executions", approval_id));
      return;
    }
    executions.push_back(*entry);
    write_metadata(db, row->first, metadata, now_text());
    transaction.commit();
    log_.info(fmt::format("📝 [APPROVAL] Added approval {} to pending_tool_executions of investigation {}",
                          approval_id, investigation_id));
  } catch (const std::exception& error) {
    log_.warning(fmt::format("⚠️ [APPROVAL] Failed to update pending_tool_executions for approval {}: {}",
                             approval_id, error.what()));
  }
}

std::optional<ApprovalRecord> ApprovalManager::get_active_approval(std::string_view approval_id,
                                                                   std::optional<int64_t> account_id) {
  try {
    return read_active(approval_id, account_id);
  } catch (const std::exception& error) {
    throw ApprovalError(fmt::format("Error getting approval status {}: {}", approval_id, error.what()));
  }
}

std::optional<std::string> ApprovalManager::get_approval_status(std::string_view approval_id,
                                                                std::optional<int64_t> account_id) {
  auto record = get_active_approval(approval_id, account_id);
  if (!record) return std::nullopt;
  return std::move(record->status);
}

std::optional<std::string> ApprovalManager::check_and_handle_timeout(std::string_view approval_id,
                                                                     std::optional<int64_t> account_id) {
  try {
    const auto record = read_active(approval_id, account_id);
    if (!record) return std::nullopt;
    if (record->status != kPending) return record->status;
    const std::string now = now_text();
    // Both texts have the store's fixed form, so string order matches time order.
    if (record->expires_at > now) return std::string(kPending);

    sqlite::Connection& db = db_.connection();
    auto update = db.prepare(
        "UPDATE approval_events SET status = 'timeout', updated_at = ? "
        "WHERE approval_id = ? AND status = 'pending' AND is_active = 1" + account_clause(account_id));
    update.bind(1, now).bind(2, approval_id);
    if (account_id) update.bind(3, *account_id);
    update.run();
    if (db.changes() > 0) {
      log_.info(fmt::format("Marked expired approval {} as timeout", approval_id));
      return std::string(kTimeout);
    }
    // Reads again to report whatever status won the race. A record deactivated meanwhile is
    // reported as timeout.
    const auto current = read_active(approval_id, account_id);
    log_.info(fmt::format("Approval {} was already updated elsewhere to {}", approval_id,
                          current ? current->status : std::string("none")));
    return current ? current->status : std::string(kTimeout);
  } catch (const std::exception& error) {
    log_.error(fmt::format("❌ Error checking timeout of approval {}: {}", approval_id, error.what()));
    // Errors give nullopt, which set_approval_status treats as expired.
    return std::nullopt;
  }
}

bool ApprovalManager::claim_approved_execution(std::string_view investigation_id, std::string_view approval_id,
                                               const std::function<void()>& while_claimed) {
  try {
    sqlite::Connection& db = db_.connection();
    // The write lock is taken before the read, so two claims of one approval
    // run one after the other and only the first finds the entry.
    sqlite::ImmediateTransaction transaction(db);
    const auto row = latest_row(db, investigation_id);
    if (!row) return false;
    OrderedJson metadata = parse_object(row->second);
    const auto executions = metadata.find("pending_tool_executions");
    if (executions == metadata.end() || !executions->is_array()) return false;
    // Rebuilds the list without any entry for this approval, so duplicates are removed too.
    OrderedJson kept = OrderedJson::array();
    for (const auto& entry : *executions) {
      if (!has_approval_id(entry, approval_id)) kept.push_back(entry);
    }
    // Same size means nothing was removed, and the transaction is left without writing.
    if (kept.size() == executions->size()) return false;  // another run claimed it, or it was never approved
    *executions = std::move(kept);
    write_metadata(db, row->first, metadata, now_text());
    // If the callback throws, commit is skipped and the error is rethrown as ApprovalError.
    if (while_claimed) while_claimed();
    transaction.commit();
    log_.info(fmt::format("🔐 [APPROVAL] Claimed approved execution {} of investigation {}", approval_id,
                          investigation_id));
    return true;
  } catch (const std::exception& error) {
    throw ApprovalError(fmt::format("Error claiming approved execution {}: {}", approval_id, error.what()));
  }
}

ApprovalManager& approval_manager(WorkerContext& context, const std::filesystem::path& data_dir) {
  // Built on first use with the default system clock; later calls return that same manager
  // whatever data_dir they pass.
  return context.approvals.get([&] { return std::make_shared<ApprovalManager>(get_db(context, data_dir), context.log); });
}

}  // namespace morvane::worker::approvals
