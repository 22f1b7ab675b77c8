/*
 * Registers the investigation commands. Each argument struct reads the page's camelCase keys
 * through ArgReader and builds the snake_case params that the worker method of the same name
 * receives. add_worker_command is given each struct, the method name, a label and, where the label
 * ends in ": ", the member that follows it. delete_investigation is the one handler written out
 * here: it forwards to the worker and, on success, removes the image files that the answer lists
 * through remove_investigation_images. Only then does it pass the worker's result on unchanged.
 */
#include "shell/investigations/investigation_commands.h"

#include <optional>
#include <string_view>

#include "common/console.h"
#include "shell/bridge/bridge_client.h"
#include "shell/images/images.h"
#include "shell/platform/app_dirs.h"

namespace shell::investigations {

namespace {

namespace fs = std::filesystem;
using morvane::Json;
using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;
using morvane::ConsoleStream;
using morvane::print_line;

// userMessage is required, and str throws ArgumentError when it is missing or not text. Absent or
// null metadata becomes {} and sessionType defaults to "ui_trigger". The three optional ids become
// JSON null rather than being left out, so the worker always receives all six keys.
struct CreateInvestigationArgs {
  Json params;
  static CreateInvestigationArgs read(const ArgReader& r) {
    Json metadata = r.opt_any("metadata");
    return {Json{{"user_message", r.str("userMessage")},
                 {"metadata", metadata.is_null() ? Json::object() : metadata},
                 {"session_type", r.opt_str("sessionType").value_or("ui_trigger")},
                 {"user_email", r.str_or_null("userEmail")},
                 {"account_id", r.i32_or_null("accountId")},
                 {"investigation_id", r.str_or_null("investigationId")}}};
  }
};

struct InvestigationIdArgs {
  std::string investigation_id;
  Json params;
  static InvestigationIdArgs read(const ArgReader& r) {
    std::string id = r.str("investigationId");
    Json params{{"investigation_id", id}};
    // params took its own copy of id above, so moving id here leaves params intact.
    return {std::move(id), std::move(params)};
  }
};

// Both ids are required; only tool_call_id is kept apart, for the label.
struct ToolOutputArgs {
  std::string tool_call_id;
  Json params;
  static ToolOutputArgs read(const ArgReader& r) {
    std::string id = r.str("toolCallId");
    Json params{{"investigation_id", r.str("investigationId")}, {"tool_call_id", id}};
    return {std::move(id), std::move(params)};
  }
};

// limit and offset default to 50 and 0 when absent or null; a given value must be a whole 32-bit
// number, so limit 20.5 fails with "expected a 32-bit integer, found 20.5".
struct HistoryArgs {
  Json params;
  static HistoryArgs read(const ArgReader& r) {
    Json limit = r.i32_or_null("limit");
    Json offset = r.i32_or_null("offset");
    return {Json{{"account_id", r.i32_or_null("accountId")},
                 {"limit", limit.is_null() ? Json(50) : limit},
                 {"offset", offset.is_null() ? Json(0) : offset}}};
  }
};

// conversation must be present and an array; metadata is passed as sent (null when absent), and
// the status defaults to "in_progress".
struct SaveConversationArgs {
  std::string investigation_id;
  Json params;
  static SaveConversationArgs read(const ArgReader& r) {
    std::string id = r.str("investigationId");
    Json params{{"investigation_id", id},
                {"conversation", r.array("conversation")},
                {"metadata", r.opt_any("metadata")},
                {"investigation_status", r.opt_str("investigationStatus").value_or("in_progress")}};
    return {std::move(id), std::move(params)};
  }
};

struct UpdateMetadataArgs {
  std::string investigation_id;
  Json params;
  static UpdateMetadataArgs read(const ArgReader& r) {
    std::string id = r.str("investigationId");
    // any only checks that the key is present, so an explicit null metadata is accepted and
    // forwarded.
    Json params{{"investigation_id", id}, {"metadata", r.any("metadata")}};
    return {std::move(id), std::move(params)};
  }
};

//! Removes one listed image file through the image store; the error is the
//! reason it was not removed. A file that is already gone was not removed by
//! this clean-up, so it counts as a failure here.
morvane::Result<void> remove_image(const fs::path& data_dir, const std::string& relative) {
  // delete_image_file answers a missing file with a success whose text begins with this prefix;
  // that text becomes the failure reason instead.
  constexpr std::string_view kNotFound = "Image file not found: ";
  auto answer = images::delete_image_file(data_dir, relative);
  if (!answer) return morvane::Failure{answer.error()};
  if (answer->starts_with(kNotFound)) return morvane::Failure{*answer};
  return {};
}

// The worker deletes the record and lists its images; their files go after
// its answer, before the command answers.
void delete_investigation(const InvestigationIdArgs& args, CommandContext& context, platform::Completion done) {
  print_line(ConsoleStream::Out, "🗑️ Deleting investigation: " + args.investigation_id);
  platform::App& app = context.app;
  bridge::send_to_worker(app, "delete_investigation", args.params, [&app, done](CommandOutcome result) {
    if (result) {
      const auto paths = result->find("image_paths");
      // Clean-up runs only for a successful object result whose image_paths is a non-empty array;
      // any other answer is passed on untouched.
      if (result->is_object() && paths != result->end() && paths->is_array() && !paths->empty()) {
        auto data_dir = get_app_data_dir(app);
        // get_app_data_dir also creates the directory; when it fails no file is touched and one
        // line reports how many images were left.
        if (!data_dir) {
          print_line(ConsoleStream::Err, "⚠️ Failed to delete " + std::to_string(paths->size()) +
                                             " image(s): " + data_dir.error());
        } else {
          (void)remove_investigation_images(*data_dir, *result);
        }
      }
    }
    // Reached on worker failure too, so the page is answered exactly once, after any file removal
    // has been attempted.
    done(std::move(result));
  });
}

}  // namespace

ImageCleanup remove_investigation_images(const fs::path& data_dir, const Json& worker_result) {
  ImageCleanup cleanup;
  if (!worker_result.is_object()) return cleanup;
  const auto paths = worker_result.find("image_paths");
  if (paths == worker_result.end() || !paths->is_array() || paths->empty()) return cleanup;
  // total counts every listed item, text or not, so for ["a.png", 7, "b.png"] with b.png already
  // gone the result is deleted 1, failed 1 and the line "Failed to delete 1/3 image(s)".
  const std::string total = std::to_string(paths->size());
  print_line(ConsoleStream::Out, "🗑️ Deleting " + total + " associated image(s)");
  for (const auto& item : *paths) {
    // Non-text items are counted in neither deleted nor failed.
    if (!item.is_string()) continue;
    const std::string& relative = item.get_ref<const std::string&>();
    auto removed = remove_image(data_dir, relative);
    if (removed) {
      ++cleanup.deleted;
    } else {
      ++cleanup.failed;
      print_line(ConsoleStream::Err, "⚠️ Failed to delete image file " + relative + ": " + removed.error());
    }
  }
  if (cleanup.failed > 0) {
    print_line(ConsoleStream::Out, "⚠️ Failed to delete " + std::to_string(cleanup.failed) + "/" + total + " image(s)");
  } else {
    // The success line reports deleted, which can be below total when items were skipped.
    print_line(ConsoleStream::Out, "✅ Successfully deleted " + std::to_string(cleanup.deleted) + " image(s)");
  }
  return cleanup;
}

void register_investigations_commands(platform::CommandRegistry& registry) {
  using Id = InvestigationIdArgs;
  bridge::add_worker_command<CreateInvestigationArgs>(registry, "create_investigation", "🔍 Creating new investigation");
  bridge::add_worker_command<Id>(registry, "get_investigation", "🔍 Getting investigation: ", &Id::investigation_id);
  bridge::add_worker_command<Id>(registry, "get_investigation_conversation", "💬 Getting investigation conversation: ",
                                 &Id::investigation_id);
  bridge::add_worker_command<HistoryArgs>(registry, "get_investigation_history", "📋 Getting investigation history");
  bridge::add_worker_command<SaveConversationArgs>(registry, "save_investigation_conversation",
                                                   "💾 Saving conversation for investigation: ",
                                                   &SaveConversationArgs::investigation_id);
  bridge::add_worker_command<UpdateMetadataArgs>(registry, "update_investigation_metadata",
                                                 "📝 Updating metadata for investigation: ",
                                                 &UpdateMetadataArgs::investigation_id);
  // Registered as deferred because its work continues in the worker's reply callback: the clean-up
  // and the answer happen there, not in the handler itself.
  registry.add_deferred<InvestigationIdArgs>("delete_investigation", delete_investigation);
  // The whole result of a tool call whose stream event carried only its head.
  bridge::add_worker_command<ToolOutputArgs>(registry, "get_tool_output", "📦 Getting the whole output of tool call: ",
                                             &ToolOutputArgs::tool_call_id);
}

}  // namespace shell::investigations
