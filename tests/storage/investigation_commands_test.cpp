// The seven investigation commands through the real shell core and the real
// worker it carries, on a temporary data directory that both derive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "shell/app/setup.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"

namespace shell {
namespace investigation_commands_test {
namespace {

using platform::CommandOutcome;
using testing::Json;
using Stream = morvane::ConsoleStream;
namespace fs = std::filesystem;

// Runs each command through the shell with a live worker. ok(), command(), console_, data_dir()
// and root_ come from ShellWithWorker.
class InvestigationCommands : public testing::ShellWithWorker {
 protected:
  // Creates an investigation, or adds a turn when the arguments name one. It expects success and
  // returns the id, or an empty string when the reply has none.
  std::string create(const Json& args) {
    Json created = ok("create_investigation", args);
    EXPECT_EQ(created["success"], true) << created.dump();
    return created.value("investigation_id", "");
  }
};

TEST_F(InvestigationCommands, CreateAddsTurnsThatGetAndConversationRead) {
  // Command arguments use camelCase keys, while the worker's replies use snake_case.
  const std::string id = create({{"userMessage", "why is checkout slow?"}, {"metadata", {{"title", "Checkout"}}},
                                 {"accountId", 12}, {"userEmail", "a@example.test"}});
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(console_.has(Stream::Out, "🔍 Creating new investigation"));
  // Passing investigationId adds a second turn to that investigation and returns the same id.
  EXPECT_EQ(create({{"userMessage", "and now?"}, {"investigationId", id}}), id);

  // The latest turn carries its own message and the metadata given with the first turn, though the
  // second turn gave none. It also carries the default session type and status.
  Json latest = ok("get_investigation", {{"investigationId", id}});
  EXPECT_TRUE(console_.has(Stream::Out, "🔍 Getting investigation: " + id));
  EXPECT_EQ(latest["user_message"], "and now?");
  EXPECT_EQ(latest["metadata"], (Json{{"title", "Checkout"}}));
  EXPECT_EQ(latest["session_type"], "ui_trigger");
  EXPECT_EQ(latest["investigation_status"], "created");

  // Turns come back oldest first.
  Json turns = ok("get_investigation_conversation", {{"investigationId", id}});
  EXPECT_TRUE(console_.has(Stream::Out, "💬 Getting investigation conversation: " + id));
  ASSERT_EQ(turns.size(), 2u) << turns.dump();
  EXPECT_EQ(turns[0]["user_message"], "why is checkout slow?");
  EXPECT_EQ(turns[1]["user_message"], "and now?");

  // Nothing stored is an answer, not an error.
  EXPECT_TRUE(ok("get_investigation", {{"investigationId", "unknown"}}).is_null());
  EXPECT_EQ(ok("get_investigation_conversation", {{"investigationId", "unknown"}}), Json::array());
}

TEST_F(InvestigationCommands, SaveAndUpdateMetadataChangeTheLatestTurn) {
  // The metadata has two keys so the update below can show that a key it does not name is kept.
  const std::string id = create({{"userMessage", "q"}, {"metadata", {{"title", "old"}, {"alert_ids", {1}}}}});
  const Json conversation = {{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", "a"}}};
  // Saving moves the latest turn to in_progress unless a status is given, and stores the messages
  // as full_conversation.
  Json saved = ok("save_investigation_conversation", {{"investigationId", id}, {"conversation", conversation}});
  EXPECT_EQ(saved, (Json{{"success", true}, {"investigation_id", id}}));
  EXPECT_TRUE(console_.has(Stream::Out, "💾 Saving conversation for investigation: " + id));

  Json latest = ok("get_investigation", {{"investigationId", id}});
  EXPECT_EQ(latest["investigation_status"], "in_progress");
  EXPECT_EQ(latest["full_conversation"], conversation);

  // The update merges into the stored metadata: title is replaced and alert_ids stays.
  Json updated = ok("update_investigation_metadata", {{"investigationId", id}, {"metadata", {{"title", "new"}}}});
  EXPECT_EQ(updated, (Json{{"success", true}, {"investigation_id", id}}));
  EXPECT_TRUE(console_.has(Stream::Out, "📝 Updating metadata for investigation: " + id));
  latest = ok("get_investigation", {{"investigationId", id}});
  EXPECT_EQ(latest["metadata"]["title"], "new");
  EXPECT_EQ(latest["metadata"]["alert_ids"], Json({1}));

  // An explicit investigationStatus replaces the default, even with an empty conversation.
  Json completed = ok("save_investigation_conversation", {{"investigationId", id},
                                                           {"conversation", Json::array()},
                                                           {"investigationStatus", "completed"}});
  EXPECT_EQ(completed["success"], true);
  EXPECT_EQ(ok("get_investigation", {{"investigationId", id}})["investigation_status"], "completed");
  // An unknown id gives success false rather than an error.
  EXPECT_EQ(ok("update_investigation_metadata", {{"investigationId", "unknown"}, {"metadata", Json::object()}}),
            (Json{{"success", false}, {"investigation_id", "unknown"}}));
}

TEST_F(InvestigationCommands, WorkerFailuresComeBackAsErrorValues) {
  // An empty id passes the command layer and reaches the worker, whose error object comes back as
  // a normal result through ok().
  const Json missing = {{"error", "Missing 'investigation_id' parameter"}};
  EXPECT_EQ(ok("get_investigation", {{"investigationId", ""}}), missing);
  EXPECT_EQ(ok("get_investigation_conversation", {{"investigationId", ""}}), missing);
  EXPECT_EQ(ok("save_investigation_conversation", {{"investigationId", ""}, {"conversation", Json::array()}}), missing);
  EXPECT_EQ(ok("update_investigation_metadata", {{"investigationId", ""}, {"metadata", Json::object()}}), missing);
  EXPECT_EQ(ok("delete_investigation", {{"investigationId", ""}}), missing);

  // The command layer rejects what the worker would never see.
  EXPECT_FALSE(command("get_investigation").ok());
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value, so this account id is refused.
  // A conversation given as a string rather than an array is refused too.
  EXPECT_FALSE(command("create_investigation", {{"userMessage", "q"}, {"accountId", 4294967296LL}}).ok());
  EXPECT_FALSE(command("save_investigation_conversation", {{"investigationId", "x"}, {"conversation", "text"}}).ok());
}

TEST_F(InvestigationCommands, HistoryPagesFiftyAtATimeAndSaysWhetherMoreFollow) {
  std::set<std::string> ids;
  // Exactly fifty investigations fill the default page, so hasMore stays false.
  for (int investigation_idx = 0; investigation_idx < 50; ++investigation_idx) {
    ids.insert(create({{"userMessage", "q" + std::to_string(investigation_idx)}}));
  }
  Json page = ok("get_investigation_history");
  EXPECT_TRUE(console_.has(Stream::Out, "📋 Getting investigation history"));
  EXPECT_EQ(page["hasMore"], false);
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["offset"], 0);
  ASSERT_EQ(page["investigations"].size(), 50u);

  // A fifty-first pushes the total past one page. The newest comes first in the list.
  const std::string newest = create({{"userMessage", "the 51st"}, {"metadata", {{"title", "t"}}}});
  page = ok("get_investigation_history");
  EXPECT_EQ(page["hasMore"], true);
  ASSERT_EQ(page["investigations"].size(), 50u);
  // An entry carries what the sidebar shows, never the conversation.
  Json first = page["investigations"][0];
  EXPECT_TRUE(first["created_at"].is_string());
  // With a single turn, the creation and update times are equal.
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  first.erase("created_at");
  first.erase("updated_at");
  EXPECT_EQ(first, (Json{{"investigation_id", newest}, {"user_message", "the 51st"}, {"metadata", {{"title", "t"}}},
                         {"investigation_status", "created"}, {"preview", nullptr}}));

  // 51 entries from offset 40 leave 11, fewer than the limit of 20, so hasMore is false.
  page = ok("get_investigation_history", {{"limit", 20}, {"offset", 40}});
  EXPECT_EQ(page["hasMore"], false);
  EXPECT_EQ(page["investigations"].size(), 11u);
  EXPECT_EQ(page["offset"], 40);

  // A page is never larger than 500, nor smaller than one.
  EXPECT_EQ(ok("get_investigation_history", {{"limit", 100000}})["limit"], 500);
  // A limit of 0 is raised to 1, so one entry is returned and 50 remain after it.
  page = ok("get_investigation_history", {{"limit", 0}});
  EXPECT_EQ(page["limit"], 1);
  EXPECT_EQ(page["investigations"].size(), 1u);
  EXPECT_EQ(page["hasMore"], true);
}

TEST_F(InvestigationCommands, DeleteRemovesTheRowsAndOnlyTheListedImageFilesInsideTheImageFolder) {
  // The folder holds a file that will be listed, one that will not, and a link to a file outside
  // the data directory.
  const fs::path uploads = data_dir() / "image_uploads";
  fs::create_directories(uploads);
  std::ofstream(uploads / "kept-by-others.png") << "x";
  std::ofstream(uploads / "a.png") << "x";
  const fs::path outside = root_.path() / "outside.png";
  std::ofstream(outside) << "x";
  fs::create_symlink(outside, uploads / "link.png");

  // Only a.png and gone.png resolve inside image_uploads. The absolute path, the link leaving the
  // folder and the URL are dropped before any deletion.
  const std::string id = create(
      {{"userMessage", "q"},
       {"metadata",
        {{"images", {"image_uploads/a.png", "image_uploads/gone.png", outside.string(), "image_uploads/link.png",
                     "https://cdn.example.test/c.png"}}}}});
  Json deleted = ok("delete_investigation", {{"investigationId", id}});
  EXPECT_TRUE(console_.has(Stream::Out, "🗑️ Deleting investigation: " + id));
  EXPECT_EQ(deleted["success"], true) << deleted.dump();
  // deleted_count counts removed rows, and this investigation has one turn.
  EXPECT_EQ(deleted["deleted_count"], 1);
  // Read as a set because the order of image_paths is not checked.
  const auto reported = deleted["image_paths"].get<std::set<std::string>>();
  EXPECT_EQ(reported, (std::set<std::string>{"image_uploads/a.png", "image_uploads/gone.png"}));

  EXPECT_TRUE(console_.has(Stream::Out, "🗑️ Deleting 2 associated image(s)"));
  // gone.png was never written, so removing it fails with one warning on the error stream, and the
  // summary reports 1 of 2 failed.
  EXPECT_EQ(console_.starting_with(Stream::Err, "⚠️ Failed to delete image file image_uploads/gone.png: ").size(), 1u);
  EXPECT_TRUE(console_.has(Stream::Out, "⚠️ Failed to delete 1/2 image(s)"));
  EXPECT_FALSE(fs::exists(uploads / "a.png"));
  // Only listed files go: the unlisted file, the outside target and the link itself all stay.
  EXPECT_TRUE(fs::exists(uploads / "kept-by-others.png"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(uploads / "link.png"));

  EXPECT_TRUE(ok("get_investigation", {{"investigationId", id}}).is_null());
  // Deleting again finds no rows and returns success false, a count of 0 and no paths.
  EXPECT_EQ(ok("delete_investigation", {{"investigationId", id}}),
            (Json{{"success", false}, {"deleted_count", 0}, {"image_paths", Json::array()}}));
}

TEST_F(InvestigationCommands, DeleteReportsSuccessWhenEveryImageWentAway) {
  const fs::path uploads = data_dir() / "image_uploads";
  fs::create_directories(uploads);
  std::ofstream(uploads / "one.png") << "x";
  // The same path is listed in the turn's metadata and in a message of the saved conversation, yet
  // image_paths holds it once.
  const std::string id = create({{"userMessage", "q"}, {"metadata", {{"images", {"image_uploads/one.png"}}}}});
  ok("save_investigation_conversation",
     {{"investigationId", id},
      {"conversation", {{{"role", "user"}, {"metadata", {{"images", {"image_uploads/one.png"}}}}}}}});
  Json deleted = ok("delete_investigation", {{"investigationId", id}});
  EXPECT_EQ(deleted["image_paths"], Json({"image_uploads/one.png"}));
  // When every listed file is removed, the summary is a success line rather than a failure count.
  EXPECT_TRUE(console_.has(Stream::Out, "✅ Successfully deleted 1 image(s)"));
  EXPECT_FALSE(fs::exists(uploads / "one.png"));
}

}  // namespace
}  // namespace investigation_commands_test
}  // namespace shell
