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
    Json params{{"approval_id", id}, {"account_id", r.i32_or_null("accountId")}};
    return {std::move(id), std::move(params)};
  }
};

}  // namespace

void register_approval_commands(platform::CommandRegistry& registry) {
  registry.add_deferred<DecideArgs>(
      "approve_tool_call", [](const DecideArgs& args, CommandContext& context, platform::Completion done) {
        print_line(ConsoleStream::Out, "✅ Approving tool call: " + args.approval_id);
        bridge::forward_to_worker(context, "approve_tool_call", args.params, std::move(done));
      });
  registry.add_deferred<DecideArgs>(
      "reject_tool_call", [](const DecideArgs& args, CommandContext& context, platform::Completion done) {
        print_line(ConsoleStream::Out, "❌ Rejecting tool call: " + args.approval_id);
        bridge::forward_to_worker(context, "reject_tool_call", args.params, std::move(done));
      });
  registry.add_deferred<StatusArgs>(
      "get_approval_status", [](const StatusArgs& args, CommandContext& context, platform::Completion done) {
        print_line(ConsoleStream::Out, "🔍 Getting approval status: " + args.approval_id);
        bridge::forward_to_worker(context, "get_approval_status", args.params, std::move(done));
      });
}

}  // namespace shell::agent
