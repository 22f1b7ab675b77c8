/*
 * Registers three worker commands for tool calls that await approval. Approve and reject share
 * DecideArgs, while status uses StatusArgs. Each reader takes approvalId once, keeps it for the
 * start notice and also puts it in the params sent to the worker.
 */
#include "shell/agent/approval_commands.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/console.h"
#include "shell/bridge/bridge_client.h"

namespace shell::agent {

namespace {

using morvane::Json;
using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;
using morvane::ConsoleStream;
using morvane::print_line;

//! approve_tool_call and reject_tool_call.
struct DecideArgs {
  std::string approval_id;
  Json params;
  static DecideArgs read(const ArgReader& r) {
    std::string id = r.str("approvalId");
    // Decisions also carry who acted. A missing accountId or actorId is sent as null rather than
    // left out.
    Json params{{"approval_id", id}, {"account_id", r.i32_or_null("accountId")},
                {"actor_id", r.str_or_null("actorId")}};
    return {std::move(id), std::move(params)};
  }
};

struct StatusArgs {
  std::string approval_id;
  Json params;
  static StatusArgs read(const ArgReader& r) {
    std::string id = r.str("approvalId");
    // A status query names no actor, only the approval and its account.
    Json params{{"approval_id", id}, {"account_id", r.i32_or_null("accountId")}};
    return {std::move(id), std::move(params)};
  }
};

}  // namespace

void register_approval_commands(platform::CommandRegistry& registry) {
  bridge::add_worker_command<DecideArgs>(registry, "approve_tool_call", "✅ Approving tool call: ", &DecideArgs::approval_id);
  bridge::add_worker_command<DecideArgs>(registry, "reject_tool_call", "❌ Rejecting tool call: ", &DecideArgs::approval_id);
  bridge::add_worker_command<StatusArgs>(registry, "get_approval_status", "🔍 Getting approval status: ",
                                         &StatusArgs::approval_id);
}

}  // namespace shell::agent
