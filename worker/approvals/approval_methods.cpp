/*
 * Implements the approve, reject and status methods. Each reads its parameters through
 * ApprovalParams and reaches the approval manager that manager() resolves from the app data
 * directory. Each then shapes a JSON reply. Rejecting does more than approving: it first requires
 * an active record tied to an investigation, then stores the status. After that it rewrites that
 * investigation's metadata pending_tool_calls so matching entries read "rejected". A failure in
 * that rewrite is only logged, so the reply still reports the rejection.
 */
#include "worker/approvals/approval_methods.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "common/data_dir.h"
#include "worker/approvals/approval_manager.h"
#include "worker/method_failure.h"
#include "worker/logging.h"
#include "worker/params_reader.h"

namespace morvane::worker::approvals {

namespace {

// Resolves the data directory on every call and passes it with the context to approval_manager. If
// the directory cannot be resolved, the method fails with MethodFailure before any store is
// touched.
ApprovalManager& manager(WorkerContext& context) {
  auto data_dir = resolve_app_data_dir();
  if (!data_dir) throw MethodFailure("Failed to get app data dir: " + data_dir.error());
  return approval_manager(context, *data_dir);
}

//! The parameters every approval method reads.
struct ApprovalParams {
  std::string approval_id;
  std::optional<int64_t> account_id;
  std::optional<std::string> actor_id;

  // A null or empty-string approval_id is a MethodFailure, while a present non-string one such as
  // 42 is an ApprovalArgumentError, so the two reach the caller as different errors. account_id is
  // read only when present and non-null. With with_actor false, a sent actor_id is never looked
  // at.
  static ApprovalParams read(const OrderedJson& params, bool with_actor) {
    const ParamsReader reader(params);
    ApprovalParams read;
    const OrderedJson approval_id = reader.value("approval_id", nullptr);
    if (approval_id.is_null() || (approval_id.is_string() && approval_id.get_ref<const std::string&>().empty())) {
      throw MethodFailure("Missing 'approval_id' parameter");
    }
    if (!approval_id.is_string()) throw ApprovalArgumentError("approval_id must be a string");
    read.approval_id = approval_id.get<std::string>();
    if (!reader.value("account_id", nullptr).is_null()) read.account_id = reader.integer("account_id", 0);
    const OrderedJson actor_id = with_actor ? reader.value("actor_id", nullptr) : OrderedJson(nullptr);
    if (!actor_id.is_null()) {
      if (!actor_id.is_string()) throw ApprovalArgumentError("actor_id must be a string");
      read.actor_id = actor_id.get<std::string>();
    }
    return read;
  }
};

// Reply shared by approve and reject; status is the same constant the method just stored.
OrderedJson decided(const std::string& approval_id, const char* status) {
  OrderedJson result = OrderedJson::object();
  result["success"] = true;
  result["approval_id"] = approval_id;
  result["status"] = status;
  return result;
}

// True only for an object whose approval_id is a string equal to the given id; non-objects and
// missing or non-string ids never match.
bool matches(const OrderedJson& entry, const std::string& approval_id) {
  if (!entry.is_object()) return false;
  const auto found = entry.find("approval_id");
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == approval_id;
}

//! Marks the investigation's pending entries of `approval_id` rejected, so
//! the next run reads the decision from the metadata as well.
void mark_pending_entries_rejected(InvestigationDB& db, Logger& log, const std::string& investigation_id,
                                   const std::string& approval_id) {
  // Starts from the latest stored row. A missing or non-object metadata counts as empty, and a
  // non-array pending_tool_calls as an empty list, which leads to the no-match return.
  const OrderedJson latest = db.get_investigation(investigation_id);
  if (latest.is_null()) throw std::runtime_error(fmt::format("Investigation {} not found", investigation_id));
  const OrderedJson metadata = latest["metadata"].is_object() ? latest["metadata"] : OrderedJson::object();
  OrderedJson pending = metadata.value("pending_tool_calls", OrderedJson::array());
  if (!pending.is_array()) pending = OrderedJson::array();
  // Every matching entry is changed, not only the first, so duplicate entries of one approval all
  // become rejected.
  int changed = 0;
  for (auto& entry : pending) {
    if (!matches(entry, approval_id)) continue;
    entry["status"] = approval_status::kRejected;
    ++changed;
  }
  if (changed == 0) {
    log.info(fmt::format("ℹ️ [REJECT] No pending tool call with approval_id {} in investigation {}", approval_id,
                         investigation_id));
    return;
  }
  // Only the pending list is written; the store merges it over the rest.
  OrderedJson update = OrderedJson::object();
  update["pending_tool_calls"] = std::move(pending);
  db.update_investigation_metadata(investigation_id, update);

  // Re-reads the row only to log a count. That count covers every rejected entry of the
  // investigation, not just this approval's, and nothing depends on it.
  const OrderedJson stored = db.get_investigation(investigation_id);
  int rejected = 0;
  if (stored.is_object() && stored["metadata"].is_object()) {
    for (const auto& entry : stored["metadata"].value("pending_tool_calls", OrderedJson::array())) {
      if (entry.is_object() && entry.value("status", "") == approval_status::kRejected) ++rejected;
    }
  }
  log.info(fmt::format("✅ [REJECT] Stored {} rejected pending tool call(s) for investigation {}", rejected,
                       investigation_id));
}

}  // namespace

// Unlike reject, no active record is looked up first; the status goes straight to
// set_approval_status.
OrderedJson approve_tool_call_method(WorkerContext& context, const OrderedJson& params) {
  const ApprovalParams read = ApprovalParams::read(params, true);
  manager(context).set_approval_status(read.approval_id, approval_status::kApproved, read.account_id, read.actor_id);
  return decided(read.approval_id, approval_status::kApproved);
}

OrderedJson reject_tool_call_method(WorkerContext& context, const OrderedJson& params) {
  const ApprovalParams read = ApprovalParams::read(params, true);
  ApprovalManager& approvals = manager(context);
  // The active record supplies the investigation whose metadata is rewritten below. An unknown or
  // inactive approval, or one without an investigation id, fails here before any status changes.
  const auto record = approvals.get_active_approval(read.approval_id, read.account_id);
  if (!record) {
    throw ApprovalNotFoundError(fmt::format("Approval {} not found or already inactive", read.approval_id));
  }
  if (!record->investigation_id || record->investigation_id->empty()) {
    throw MethodFailure("No investigation_id found for approval_id: " + read.approval_id);
  }
  // The record is rejected before the metadata rewrite. If the rewrite throws, the catch only
  // logs, and the investigation's entries can still read pending while the record reads rejected.
  approvals.set_approval_status(read.approval_id, approval_status::kRejected, read.account_id, read.actor_id);
  try {
    mark_pending_entries_rejected(approvals.db(), context.log, *record->investigation_id, read.approval_id);
  } catch (const std::exception& error) {
    context.log.error(fmt::format("❌ [REJECT] Error updating metadata.pending_tool_calls: {}", error.what()));
  }
  return decided(read.approval_id, approval_status::kRejected);
}

// The stored status is returned as it stands, null when there is none; unlike the pending-call
// listing, no timeout check runs here.
OrderedJson get_approval_status_method(WorkerContext& context, const OrderedJson& params) {
  const ApprovalParams read = ApprovalParams::read(params, false);
  const auto status = manager(context).get_approval_status(read.approval_id, read.account_id);
  OrderedJson result = OrderedJson::object();
  result["approval_id"] = read.approval_id;
  result["status"] = status ? OrderedJson(*status) : OrderedJson(nullptr);
  return result;
}

}  // namespace morvane::worker::approvals
