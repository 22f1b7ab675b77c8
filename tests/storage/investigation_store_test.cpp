// The investigation store on real SQLite files: schema, turns, paging, saves,
// metadata merges and deletion.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "common/utf8.h"
#include "common/storage/explorer_chats.h"
#include "tests/support/temp_dir.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/investigation_db/investigation_summaries.h"
#include "worker/logging.h"
#include "worker/output_head.h"

namespace morvane::worker {
namespace investigation_store_test {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;

class InvestigationStore : public ::testing::Test {
 protected:
  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path db_file() const { return data_dir() / "assets.db"; }
  InvestigationDB& db() {
    if (!db_) db_ = std::make_unique<InvestigationDB>(db_file(), worker_log());
    return *db_;
  }
  //! A connection of the test's own, to look at what the store wrote.
  Connection raw() { return Connection(db_file(), 10'000); }
  int64_t count(const std::string& sql) {
    Connection connection = raw();
    auto query = connection.prepare(sql);
    EXPECT_TRUE(query.step()) << sql;
    return query.integer(0);
  }
  std::optional<std::string> raw_text(const std::string& sql) {
    Connection connection = raw();
    auto query = connection.prepare(sql);
    EXPECT_TRUE(query.step()) << sql;
    return query.optional_text(0);
  }
  std::string create(const std::string& id, const std::string& message, const OrderedJson& metadata = nullptr) {
    NewTurn turn;
    if (!id.empty()) turn.investigation_id = id;
    turn.user_message = message;
    turn.metadata = metadata;
    return db().create_investigation(turn).first;
  }

  void TearDown() override {
    if (db_) db_->close();
  }

  morvane::testing::TempDir root_{"morvane-investigations"};
  std::unique_ptr<InvestigationDB> db_;
};

TEST_F(InvestigationStore, FirstUseCreatesTheDirectoryTheTablesAndWriteAheadLogging) {
  ASSERT_FALSE(fs::exists(data_dir()));
  db();
  ASSERT_TRUE(fs::exists(db_file()));
  EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                  "('explorer_chats', 'approval_events')"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_investigation_id', "
                  "'idx_is_latest', 'idx_created_at', 'idx_approval_account', 'idx_approval_investigation', "
                  "'idx_approval_status', 'idx_approval_expires')"),
            7);

  // The approvals table takes only the four statuses.
  Connection connection = raw();
  const std::string insert =
      "INSERT INTO approval_events (approval_id, status, expires_at, created_at, updated_at) "
      "VALUES ('a1', ?, '2026-01-01T00:00:00', '2026-01-01T00:00:00', '2026-01-01T00:00:00')";
  connection.prepare(insert).bind(1, "approved").run();
  try {
    connection.prepare(insert).bind(1, "maybe").run();
    FAIL() << "a status outside the four was stored";
  } catch (const sqlite::SqliteError& error) {
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT) << error.what();
  }
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(InvestigationStore, TheDirectoryAndTheDatabaseFilesArePrivate) {
  // A loose umask, and files left readable by an earlier version.
  const mode_t previous_umask = ::umask(022);
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0755);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::ofstream(db_file().string() + suffix);
    ::chmod((db_file().string() + suffix).c_str(), 0644);
  }
  fs::remove(db_file().string() + "-wal");  // only a stale -shm is left
  create("inv-private", "hello");
  ::umask(previous_umask);

  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(fs::exists(db_file().string() + suffix));
    EXPECT_EQ(mode_of(db_file().string() + suffix), 0600u);
  }
}

TEST_F(InvestigationStore, OpensAFileWhoseChatsTableTheShellAlreadyCreated) {
  fs::create_directories(data_dir());
  {
    Connection shell_side(db_file(), 10'000);
    shell_side.exec(
        "CREATE TABLE IF NOT EXISTS explorer_chats (id INTEGER PRIMARY KEY AUTOINCREMENT, investigation_id TEXT NOT "
        "NULL, user_message TEXT, metadata TEXT, full_conversation TEXT, created_at TEXT NOT NULL, updated_at TEXT "
        "NOT NULL, investigation_status TEXT DEFAULT 'created', is_latest_investigation INTEGER DEFAULT 1, "
        "session_type TEXT, user_email TEXT, account_id INTEGER, UNIQUE(id))");
    shell_side.exec(
        "INSERT INTO explorer_chats (investigation_id, user_message, created_at, updated_at) "
        "VALUES ('kept', 'from before', '2026-01-01T00:00:00', '2026-01-01T00:00:00')");
  }
  db();
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('approval_events', 'idx_is_latest')"), 2);
  EXPECT_EQ(db().get_investigation("kept")["user_message"], "from before");
}

TEST_F(InvestigationStore, StoresTimesAsUtcTextWithMicrosecondsUnlessZero) {
  using namespace std::chrono;
  const sys_days day = 2026y / 12 / 13;
  EXPECT_EQ(utc_time_text(system_clock::time_point(day + 14h + 3min + 27s)), "2026-12-13T14:03:27");
  EXPECT_EQ(utc_time_text(system_clock::time_point(day + 14h + 3min + 27s + 481512us)), "2026-12-13T14:03:27.481512");
  EXPECT_EQ(utc_time_text(system_clock::time_point(day + 5us)), "2026-12-13T00:00:00.000005");

  create("timed", "hello");
  const std::regex stored_form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  const OrderedJson record = db().get_investigation("timed");
  EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(), stored_form)) << record["created_at"];
  EXPECT_EQ(record["created_at"], record["updated_at"]);
}

TEST_F(InvestigationStore, AFirstTurnGetsAFreshIdAnEmptyConversationAndNoMetadata) {
  NewTurn turn;
  turn.user_message = "why is checkout slow?";
  turn.account_id = 7;
  turn.user_email = "a@example.test";
  auto [id, record_id] = db().create_investigation(turn);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(raw_text("SELECT full_conversation FROM explorer_chats"), "[]");
  EXPECT_EQ(raw_text("SELECT metadata FROM explorer_chats"), std::nullopt);

  const OrderedJson record = db().get_investigation(id);
  EXPECT_EQ(record["id"], record_id);
  EXPECT_EQ(record["investigation_status"], "created");
  EXPECT_EQ(record["is_latest_investigation"], 1);
  EXPECT_EQ(record["session_type"], "ui_trigger");
  EXPECT_EQ(record["account_id"], 7);
  EXPECT_EQ(record["user_email"], "a@example.test");
  EXPECT_EQ(record["metadata"], OrderedJson::object());
  EXPECT_EQ(record["full_conversation"], OrderedJson::array());

  EXPECT_NE(create("", "another"), id);
  EXPECT_TRUE(db().get_investigation("no-such-id").is_null());
}

TEST_F(InvestigationStore, ANewTurnInheritsThePreviousTurnAndBecomesTheOnlyLatest) {
  const std::string id = create("", "first", {{"title", "old"}, {"alert_ids", {1, 2}}});
  const OrderedJson conversation = {{{"role", "user"}, {"content", "first"}}, {{"role", "assistant"}, {"content", "ok"}}};
  ASSERT_TRUE(db().save_investigation_conversation(id, conversation, nullptr, "completed"));

  create(id, "second", {{"title", "new"}});
  const OrderedJson latest = db().get_investigation(id);
  EXPECT_EQ(latest["user_message"], "second");
  EXPECT_EQ(latest["full_conversation"], conversation);
  EXPECT_EQ(latest["metadata"]["title"], "new");
  EXPECT_EQ(latest["metadata"]["alert_ids"], OrderedJson({1, 2}));

  const OrderedJson turns = db().get_investigation_conversation(id);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["user_message"], "first");
  EXPECT_EQ(turns[1]["user_message"], "second");
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats WHERE is_latest_investigation = 1"), 1);
  EXPECT_EQ(count("SELECT is_latest_investigation FROM explorer_chats WHERE user_message = 'first'"), 0);
}

TEST_F(InvestigationStore, ConcurrentTurnsOfOneInvestigationLeaveOneLatestRow) {
  const std::string id = create("", "first", {{"seen", 0}});
  db();
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      try {
        create(id, "turn " + std::to_string(thread_idx), {{"turn", thread_idx}});
      } catch (const std::exception& error) {
        failures[thread_idx] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats"), kThreads + 1);
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats WHERE is_latest_investigation = 1"), 1);
  // Every turn started from the one before it, so the first turn's metadata reached them all.
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats WHERE json_extract(metadata, '$.seen') = 0"), kThreads + 1);
}

TEST_F(InvestigationStore, ConcurrentWritesToOneInvestigationWaitForEachOtherInsteadOfFailing) {
  const std::string id = create("", "first");
  constexpr int kThreads = 16;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      try {
        for (int round = 0; round < kRounds; ++round) {
          db().resume_investigation(id, {{"resumed_by", thread_idx}});
          db().save_investigation_conversation(id, OrderedJson::array({round}), {{"saved_by", thread_idx}}, "in_progress");
          db().update_investigation_metadata(id, {{"updated_by", thread_idx}});
          if (round % 5 == 0) create(id, "turn");
        }
      } catch (const std::exception& error) {
        failures[thread_idx] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats WHERE is_latest_investigation = 1"), 1);
}

TEST_F(InvestigationStore, ResumeUpdatesTheLatestTurnInPlaceOrStartsAFirstOne) {
  auto [started_id, started_record] = db().resume_investigation("paused-1", {{"title", "t"}});
  EXPECT_EQ(started_id, "paused-1");
  OrderedJson record = db().get_investigation("paused-1");
  EXPECT_EQ(record["id"], started_record);
  EXPECT_EQ(record["user_message"], "");
  EXPECT_EQ(record["investigation_status"], "created");

  auto [resumed_id, resumed_record] = db().resume_investigation("paused-1", {{"step", 2}}, "approval");
  EXPECT_EQ(resumed_record, started_record);
  record = db().get_investigation("paused-1");
  EXPECT_EQ(record["investigation_status"], "in_progress");
  EXPECT_EQ(record["session_type"], "approval");
  EXPECT_EQ(record["metadata"], (OrderedJson{{"title", "t"}, {"step", 2}}));
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats"), 1);
}

TEST_F(InvestigationStore, SavesTreatThePendingListsAsAuthoritative) {
  const std::string id = create("", "q", {{"title", "t"},
                                          {"pending_tool_calls", {{{"id", "c1"}}, {{"id", "c2"}}}},
                                          {"pending_tool_executions", {{{"id", "e1"}}}}});
  const OrderedJson conversation = {{{"role", "user"}, {"content", "q"}}};

  // Omitted pending keys are emptied; other keys merge.
  ASSERT_TRUE(db().save_investigation_conversation(id, conversation, {{"issue_ids", {3}}}, "paused_for_approval"));
  OrderedJson record = db().get_investigation(id);
  EXPECT_EQ(record["metadata"], (OrderedJson{{"title", "t"},
                                      {"pending_tool_calls", OrderedJson::array()},
                                      {"pending_tool_executions", OrderedJson::array()},
                                      {"issue_ids", {3}}}));
  EXPECT_EQ(record["investigation_status"], "paused_for_approval");
  EXPECT_EQ(record["full_conversation"], conversation);

  // Given pending keys replace the stored ones whole, whatever they hold.
  ASSERT_TRUE(db().save_investigation_conversation(
      id, conversation, {{"pending_tool_calls", {{{"id", "c3"}}}}, {"pending_tool_executions", "odd"}}));
  record = db().get_investigation(id);
  EXPECT_EQ(record["metadata"]["pending_tool_calls"], OrderedJson({{{"id", "c3"}}}));
  EXPECT_EQ(record["metadata"]["pending_tool_executions"], "odd");
  EXPECT_EQ(record["metadata"]["title"], "t");
  EXPECT_EQ(record["investigation_status"], "completed");

  // No stored metadata: the given object goes in as it is, without pending keys.
  const std::string bare = create("", "bare");
  ASSERT_TRUE(db().save_investigation_conversation(bare, OrderedJson::array(), {{"title", "x"}}));
  EXPECT_EQ(db().get_investigation(bare)["metadata"], (OrderedJson{{"title", "x"}}));
  ASSERT_TRUE(db().save_investigation_conversation(bare + "-other", OrderedJson::array(), nullptr) == false);
}

TEST_F(InvestigationStore, SavesAnEarlierTurnByItsRecordId) {
  NewTurn first;
  first.investigation_id = "by-record";
  const int64_t first_record = db().create_investigation(first).second;
  create("by-record", "second");
  ASSERT_TRUE(db().save_investigation_conversation("by-record", OrderedJson({"old"}), nullptr, "error", first_record));
  const OrderedJson turns = db().get_investigation_conversation("by-record");
  EXPECT_EQ(turns[0]["full_conversation"], OrderedJson({"old"}));
  EXPECT_EQ(turns[0]["investigation_status"], "error");
  EXPECT_EQ(turns[1]["full_conversation"], OrderedJson::array());
}

TEST_F(InvestigationStore, MetadataUpdatesMergeEveryKey) {
  const std::string id = create("", "q", {{"title", "old"}, {"alert_ids", {1}}, {"pending_tool_calls", {1, 2}}});
  ASSERT_TRUE(db().update_investigation_metadata(id, {{"title", "new"}, {"pending_tool_calls", nullptr}}));
  EXPECT_EQ(db().get_investigation(id)["metadata"],
            (OrderedJson{{"title", "new"}, {"alert_ids", {1}}, {"pending_tool_calls", nullptr}}));
  EXPECT_FALSE(db().update_investigation_metadata("missing", {{"title", "x"}}));
}

TEST_F(InvestigationStore, UnreadableStoredJsonReadsAsEmpty) {
  const std::string id = create("", "q");
  {
    Connection connection = raw();
    connection.prepare("UPDATE explorer_chats SET metadata = '{not json', full_conversation = '{\"an\": \"object\"}'")
        .run();
  }
  const OrderedJson record = db().get_investigation(id);
  EXPECT_EQ(record["metadata"], OrderedJson::object());
  EXPECT_EQ(record["full_conversation"], OrderedJson::array());
}

TEST_F(InvestigationStore, HistoryPagesThroughLatestTurnsNewestFirst) {
  std::vector<std::string> ids;
  for (int investigation_idx = 0; investigation_idx < 5; ++investigation_idx) {
    ids.push_back(create("", "q" + std::to_string(investigation_idx)));
  }
  create(ids[0], "follow-up");  // the oldest investigation now has the newest latest turn

  OrderedJson page = db().get_investigation_history(std::nullopt, 2, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["investigation_id"], ids[0]);
  EXPECT_EQ(page[0]["user_message"], "follow-up");
  EXPECT_EQ(page[1]["investigation_id"], ids[4]);
  EXPECT_EQ(db().get_investigation_history(std::nullopt, 2, 4).size(), 1u);
  EXPECT_EQ(db().get_investigation_history(std::nullopt, 50, 0).size(), 5u);

  // Page sizes stay within 1..500; offsets below zero start at the top.
  EXPECT_EQ(db().get_investigation_history(std::nullopt, 0, 0).size(), 1u);
  EXPECT_EQ(db().get_investigation_history(std::nullopt, -3, -10).size(), 1u);

  NewTurn with_account;
  with_account.account_id = 9;
  const std::string accounted = db().create_investigation(with_account).first;
  page = db().get_investigation_history(9, 50, 0);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["investigation_id"], accounted);
}

// A history entry holds what the list shows, bounded, whatever the turn holds:
// never the conversation, never a tool result.
TEST_F(InvestigationStore, HistoryEntriesStayBoundedAndCarryTheListsPreview) {
  const std::string huge(1 << 20, 'q');
  OrderedJson many_ids = OrderedJson::array();
  for (int id = 0; id < 5000; ++id) many_ids.push_back(std::string(100, 'a') + std::to_string(id));
  const std::string heavy = create("", huge, OrderedJson{{"title", huge}, {"alert_ids", many_ids}, {"service_ids", {1, 2}},
                                                         {"images", {"image_uploads/a.png"}}, {"slack_summary", huge}});
  db().save_investigation_conversation(
      heavy,
      OrderedJson::array({{{"role", "user"}, {"content", "why?"}},
                          {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", std::string(3 << 20, 'r')}},
                          {{"role", "assistant"}, {"content", "é" + huge}}}),
      OrderedJson::object(), "completed");

  struct Case {
    OrderedJson conversation;
    OrderedJson preview;
  };
  const std::vector<Case> cases = {
      // The last message from "ai" wins over the last message.
      {OrderedJson::array({{{"sender", "ai"}, {"content", "first"}},
                           {{"sender", "ai"}, {"content", "the answer"}},
                           {{"sender", "user"}, {"content", "thanks"}}}),
       "the answer"},
      {OrderedJson::array({{{"role", "assistant"}, {"content", "done"}}, {{"role", "user"}, {"content", "ok"}}}), "ok"},
      // Content that is no text, an empty conversation.
      {OrderedJson::array({{{"role", "assistant"}, {"content", {{"type", "text"}}}}}), nullptr},
      {OrderedJson::array(), nullptr},
  };
  for (const auto& c : cases) {
    const std::string id = create("", "q");
    db().save_investigation_conversation(id, c.conversation, OrderedJson::object(), "completed");
    const OrderedJson entry = db().get_investigation_history(std::nullopt, 1, 0)[0];
    EXPECT_EQ(entry["investigation_id"], id);
    EXPECT_EQ(entry["preview"], c.preview) << c.conversation.dump();
  }
  // Stored text that is not a conversation previews nothing and fails nothing.
  for (const char* stored : {"{not json", "{\"an\": \"object\"}", ""}) {
    const std::string id = create("", "q");
    raw().prepare("UPDATE explorer_chats SET full_conversation = ? WHERE investigation_id = ?").bind(1, stored).bind(2, id).run();
    EXPECT_EQ(db().get_investigation_history(std::nullopt, 1, 0)[0]["preview"], nullptr) << stored;
  }

  const OrderedJson page = db().get_investigation_history(std::nullopt, 50, 0);
  const OrderedJson& entry = page.back();
  ASSERT_EQ(entry["investigation_id"], heavy);
  EXPECT_LT(entry.dump().size(), 4096u);
  EXPECT_EQ(entry["user_message"], huge.substr(0, kHistoryTextBytes));
  EXPECT_EQ(entry["metadata"]["title"], huge.substr(0, kHistoryTextBytes));
  EXPECT_EQ(entry["metadata"]["service_ids"], OrderedJson({1, 2}));
  EXPECT_EQ(entry["metadata"]["alert_ids"].size(), kHistoryIdsPerList);
  EXPECT_EQ(entry["metadata"]["alert_ids_total"], many_ids.size());
  EXPECT_FALSE(entry["metadata"].contains("service_ids_total"));
  EXPECT_EQ(entry["metadata"]["alert_ids"][0], many_ids[0].get<std::string>().substr(0, kHistoryIdBytes));
  EXPECT_FALSE(entry["metadata"].contains("images"));
  EXPECT_FALSE(entry.contains("full_conversation"));
  EXPECT_EQ(entry["investigation_status"], "completed");
  // The preview is cut on a character boundary.
  EXPECT_EQ(entry["preview"], "é" + huge.substr(0, kHistoryPreviewBytes - 2));
  EXPECT_LT(page.dump().size(), 64u * 1024);
}

// Read for the interface, a long tool result comes back as its head with its
// size and a note; the store itself keeps it whole.
TEST_F(InvestigationStore, BoundedReadsCutLongToolResultsToTheirHead) {
  const std::string id = create("", "q");
  // Multi-byte characters across the head's end: the head stays valid UTF-8.
  std::string big = "{\"rows\": \"";
  while (big.size() < 2 * kToolOutputEventBytes) big += "ü€";
  big += "\"}";
  const OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "q"}},
       {{"role", "tool"}, {"tool_call_id", "call_big"}, {"content", big}, {"morvane_show_error_badge", "approved"}},
       {{"role", "tool"}, {"tool_call_id", "call_small"}, {"content", "{\"success\": true}"}},
       {{"role", "assistant"}, {"content", "Mostly umlauts."}}});
  db().save_investigation_conversation(id, conversation, OrderedJson::object(), "completed");
  create(id, "follow-up");  // a second turn inherits the conversation

  EXPECT_EQ(db().get_investigation(id)["full_conversation"], conversation);
  const OrderedJson records = db().get_investigation_conversation(id, ToolResults::bounded);
  ASSERT_EQ(records.size(), 2u);
  for (const OrderedJson& record :
       {records[0], records[1], db().get_investigation(id, ToolResults::bounded)}) {
    const OrderedJson& read = record["full_conversation"];
    ASSERT_EQ(read.size(), 4u);
    const OrderedJson& cut = read[1];
    const std::string head = cut["content"].get<std::string>();
    EXPECT_LE(head.size(), kToolOutputHeadBytes);
    EXPECT_GT(head.size(), kToolOutputHeadBytes - 4);
    EXPECT_EQ(big.substr(0, head.size()), head);
    EXPECT_NO_THROW((void)OrderedJson(head).dump());  // whole characters
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["size"], big.size());
    EXPECT_EQ(cut["note"], cut_result_note(big.size(), head.size()));
    EXPECT_EQ(cut["tool_call_id"], "call_big");
    EXPECT_EQ(cut["morvane_show_error_badge"], "approved");
    // Short results and the other messages stay as stored.
    EXPECT_EQ(read[2], conversation[2]);
    EXPECT_EQ(read[3], conversation[3]);
    EXPECT_LT(record.dump().size(), 2 * kToolOutputHeadBytes);
  }
}

// A file written before summaries were kept: opening it summarizes every
// turn once, and the history and a reopen answer from those summaries.
TEST_F(InvestigationStore, AnOlderFileIsSummarizedOnceAndReadsAsBefore) {
  const std::string big(2 * kToolOutputEventBytes, 'r');
  const OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "why is checkout slow?"}},
       {{"role", "tool"}, {"tool_call_id", "call_big"}, {"content", big}},
       {{"sender", "ai"}, {"content", "the answer"}},
       {{"sender", "user"}, {"content", "thanks"}}});
  {
    fs::create_directories(data_dir());
    Connection old = raw();
    old.exec(storage::kExplorerChatsSchema);
    const char* insert =
        "INSERT INTO explorer_chats (investigation_id, user_message, metadata, full_conversation, created_at, "
        "updated_at, investigation_status, is_latest_investigation) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    old.prepare(insert).bind(1, "inv-old").bind(2, "first").bind(3, "{}").bind(4, "[]").bind(5, "2026-01-01T00:00:00")
        .bind(6, "2026-01-01T00:00:00").bind(7, "completed").bind(8, int64_t{0}).run();
    old.prepare(insert).bind(1, "inv-old").bind(2, "second").bind(3, R"({"title": "Checkout", "alert_ids": [1, 2, 3]})")
        .bind(4, conversation.dump()).bind(5, "2026-01-02T00:00:00").bind(6, "2026-01-02T00:00:05")
        .bind(7, "completed").bind(8, int64_t{1}).run();
    old.prepare(insert).bind(1, "inv-small").bind(2, "small").bind_null(3).bind(4, "not json")
        .bind(5, "2026-01-03T00:00:00").bind(6, "2026-01-03T00:00:00").bind(7, "created").bind(8, int64_t{1}).run();
  }

  db();
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_summaries WHERE heads IS NOT NULL AND listing_metadata IS NOT NULL"),
            3);
  const OrderedJson page = db().get_investigation_history(std::nullopt, 50, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], OrderedJson({{"investigation_id", "inv-small"}, {"user_message", "small"},
                                  {"metadata", OrderedJson::object()}, {"created_at", "2026-01-03T00:00:00"},
                                  {"updated_at", "2026-01-03T00:00:00"}, {"investigation_status", "created"},
                                  {"preview", nullptr}}));
  EXPECT_EQ(page[1], OrderedJson({{"investigation_id", "inv-old"}, {"user_message", "second"},
                                  {"metadata", {{"title", "Checkout"}, {"alert_ids", {1, 2, 3}}}},
                                  {"created_at", "2026-01-02T00:00:00"}, {"updated_at", "2026-01-02T00:00:05"},
                                  {"investigation_status", "completed"}, {"preview", "the answer"}}));

  // A reopen: every column in the table's order, the long result as its head.
  const OrderedJson record = db().get_investigation("inv-old", ToolResults::bounded);
  std::vector<std::string> columns;
  for (auto item = record.begin(); item != record.end(); ++item) columns.push_back(item.key());
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "investigation_id", "user_message", "metadata", "full_conversation",
                                               "created_at", "updated_at", "investigation_status",
                                               "is_latest_investigation", "session_type", "user_email", "account_id"}));
  EXPECT_EQ(record["id"], 2);
  EXPECT_EQ(record["is_latest_investigation"], 1);
  EXPECT_EQ(record["session_type"], nullptr);
  EXPECT_EQ(record["metadata"]["alert_ids"], OrderedJson({1, 2, 3}));
  const OrderedJson& read = record["full_conversation"];
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[1]["size"], big.size());
  EXPECT_EQ(read[1]["content"], big.substr(0, kToolOutputHeadBytes));
  EXPECT_EQ(read[0], conversation[0]);
  EXPECT_EQ(read[3], conversation[3]);
  const OrderedJson turns = db().get_investigation_conversation("inv-old", ToolResults::bounded);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["user_message"], "first");
  EXPECT_EQ(turns[1]["full_conversation"], read);
  EXPECT_EQ(db().get_investigation("inv-small", ToolResults::bounded)["full_conversation"], OrderedJson::array());
}

// The listing and a reopen read what was kept when the turn was written:
// whatever its stored conversation weighs, they never parse it. (With the
// table's trigger gone, a changed conversation goes unnoticed: proof that
// the reads do not look at it.)
TEST_F(InvestigationStore, HistoryAndReopenReadTheSummaryNotTheConversation) {
  const std::string id = create("", "q", OrderedJson{{"title", "Checkout"}});
  db().save_investigation_conversation(
      id,
      OrderedJson::array({{{"role", "user"}, {"content", "q"}},
                          {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", std::string(3 << 20, 'r')}},
                          {{"role", "assistant"}, {"content", "kept"}}}),
      OrderedJson::object(), "completed");
  const OrderedJson entry = db().get_investigation_history(std::nullopt, 1, 0)[0];
  const OrderedJson reopened = db().get_investigation(id, ToolResults::bounded);
  EXPECT_EQ(entry["preview"], "kept");
  {
    Connection connection = raw();
    connection.exec("DROP TRIGGER explorer_chat_summaries_conversation");
    connection.prepare("UPDATE explorer_chats SET full_conversation = 'not a conversation'").run();
  }
  EXPECT_EQ(db().get_investigation_history(std::nullopt, 1, 0)[0], entry);
  EXPECT_EQ(db().get_investigation(id, ToolResults::bounded), reopened);

  // A write that the trigger sees (another program's, say) is summarized
  // again when next read; a metadata change alone reads only the metadata.
  {
    Connection connection = raw();
    connection.exec(
        "CREATE TRIGGER explorer_chat_summaries_conversation AFTER UPDATE OF full_conversation ON explorer_chats "
        "BEGIN UPDATE explorer_chat_summaries SET preview = NULL, heads = NULL WHERE record_id = NEW.id; END");
    connection.prepare("UPDATE explorer_chats SET full_conversation = ?, metadata = ?")
        .bind(1, R"([{"role": "assistant", "content": "changed"}])")
        .bind(2, R"({"title": "Renamed"})")
        .run();
  }
  const OrderedJson changed = db().get_investigation_history(std::nullopt, 1, 0)[0];
  EXPECT_EQ(changed["preview"], "changed");
  EXPECT_EQ(changed["metadata"], OrderedJson({{"title", "Renamed"}}));
  EXPECT_EQ(db().get_investigation(id, ToolResults::bounded)["full_conversation"],
            OrderedJson::parse(R"([{"role": "assistant", "content": "changed"}])"));
}

// A read that makes an outdated summary again races the run's final save,
// each on its own connection: the save lands after the reader read the turn
// and before it stored what it made. The save must win, whatever the order:
// the reader's older summary is never stored over it and marked up to date.
TEST_F(InvestigationStore, ASummaryMadeAgainWhileTheTurnIsSavedNeverHidesTheSave) {
  struct Case {
    const char* name;
    const char* outdate;  // the write (another program's) that leaves a part to be made again
    const char* save;     // the save that lands during the rebuild
  };
  const Case cases[] = {
      {"conversation", "UPDATE explorer_chats SET full_conversation = full_conversation",
       "UPDATE explorer_chats SET full_conversation = '[{\"role\": \"assistant\", \"content\": \"final answer\"}]'"},
      {"metadata", "UPDATE explorer_chats SET metadata = metadata",
       "UPDATE explorer_chats SET metadata = '{\"title\": \"final title\"}'"},
  };
  for (const Case& race : cases) {
    SCOPED_TRACE(race.name);
    const std::string id = create("", "q", OrderedJson{{"title", "old title"}});
    ASSERT_TRUE(db().save_investigation_conversation(
        id, OrderedJson::array({{{"role", "assistant"}, {"content", "old answer"}}}), OrderedJson{{"title", "old title"}},
        "in_progress"));
    raw().exec(race.outdate);

    // The save, as the run makes it, on a connection of its own; its busy
    // handler reports when it waits for the reader's transaction.
    struct SaveWatch {
      std::mutex mutex;
      std::condition_variable changed;
      bool waiting = false;
      bool saved = false;
      void set(bool SaveWatch::*flag) {
        {
          std::lock_guard lock(mutex);
          this->*flag = true;
        }
        changed.notify_all();
      }
    } watch;
    auto on_busy = [](void* watched, int) -> int {
      static_cast<SaveWatch*>(watched)->set(&SaveWatch::waiting);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 1;
    };
    std::thread saver;
    summaries::set_rebuild_pause_for_testing([&] {
      summaries::set_rebuild_pause_for_testing(nullptr);
      saver = std::thread([&] {
        Connection connection = raw();
        sqlite3_busy_handler(connection.handle(), on_busy, &watch);
        sqlite::ImmediateTransaction transaction(connection);
        connection.exec(race.save);
        int64_t record_id = 0;
        OrderedJson metadata;
        OrderedJson conversation;
        {
          auto row = connection.prepare("SELECT id, metadata, full_conversation FROM explorer_chats");
          EXPECT_TRUE(row.step());
          record_id = row.integer(0);
          metadata = OrderedJson::parse(row.text(1));
          conversation = OrderedJson::parse(row.text(2));
        }
        summaries::store_summary(connection, record_id, metadata, conversation);
        transaction.commit();
        watch.set(&SaveWatch::saved);
      });
      // The save either waits for this rebuild or has landed already (the
      // fault this test looks for).
      std::unique_lock lock(watch.mutex);
      watch.changed.wait(lock, [&] { return watch.waiting || watch.saved; });
    });
    const OrderedJson first_read = db().get_investigation_history(std::nullopt, 1, 0);
    summaries::set_rebuild_pause_for_testing(nullptr);
    ASSERT_TRUE(saver.joinable());
    saver.join();

    const OrderedJson entry = db().get_investigation_history(std::nullopt, 1, 0).at(0);
    const OrderedJson reopened = db().get_investigation(id, ToolResults::bounded);
    if (std::string(race.name) == "conversation") {
      EXPECT_EQ(entry["preview"], "final answer");
      EXPECT_EQ(reopened["full_conversation"][0]["content"], "final answer");
    } else {
      EXPECT_EQ(entry["metadata"]["title"], "final title");
    }
    EXPECT_EQ(first_read.size(), 1u);
    ASSERT_TRUE(db().delete_investigation(id).success);
  }
}

//! The start time /proc gives process `pid` (clock ticks after boot).
int64_t start_ticks(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 0; index < 20 && (fields >> field); ++index) {
  }
  return std::stoll(field);
}

//! An ended process, collected or not yet (a zombie).
int64_t ended_child(bool collect) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (collect) {
    ::waitpid(child, nullptr, 0);
  } else {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  }
  return static_cast<int64_t>(child);
}

// A run keeps its turn whole while it goes on; when its worker is gone, the
// next store to open seals the turn with what had streamed, and leaves the
// turns of workers still running alone. A worker is known by its process
// id, start time and boot: a pid another process took since (pids wrap, the
// system booted again) names a worker that is gone.
TEST_F(InvestigationStore, ATurnCutShortByAStoppedWorkerKeepsWhatHadStreamed) {
  struct Case {
    const char* name;
    int64_t pid;
    //! The start time and boot recorded: as the run wrote them (this
    //! process's), the process's own, another, or none (an older worker's).
    enum class Started { as_written, real, other, none } started;
    enum class Boot { as_written, other, none } boot;
    bool sealed;
  };
  using S = Case::Started;
  using B = Case::Boot;
  const int64_t zombie = ended_child(false);
  const int64_t running = static_cast<int64_t>(::getppid());
  const Case cases[] = {
      {"ended", ended_child(true), S::as_written, B::as_written, true},
      {"zombie", zombie, S::as_written, B::as_written, true},
      {"this process", static_cast<int64_t>(::getpid()), S::as_written, B::as_written, false},
      {"running", running, S::real, B::as_written, false},
      {"pid taken by a process started later", running, S::other, B::as_written, true},
      {"this process's pid in an earlier worker's record", static_cast<int64_t>(::getpid()), S::other, B::as_written,
       true},
      {"recorded in another boot", running, S::real, B::other, true},
      {"an older worker's record, running", running, S::none, B::none, false},
      {"an older worker's record, ended", ended_child(true), S::none, B::none, true},
  };
  const OrderedJson question = OrderedJson::array({{{"role", "user"}, {"content", "why?"}}});
  std::vector<std::string> ids;
  for (const Case& turn : cases) {
    const std::string id = create("", "why?");
    const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
    db().checkpoint_run(record_id, question);
    db().store_streamed(record_id, std::string("streamed by ") + turn.name);
    Connection connection = raw();
    connection.prepare("UPDATE explorer_chat_progress SET worker_pid = ? WHERE record_id = ?")
        .bind(1, turn.pid)
        .bind(2, record_id)
        .run();
    if (turn.started != S::as_written) {
      auto update = connection.prepare("UPDATE explorer_chat_progress SET worker_started = ? WHERE record_id = ?");
      if (turn.started == S::none) {
        update.bind_null(1);
      } else {
        update.bind(1, start_ticks(turn.pid) + (turn.started == S::other ? 1 : 0));
      }
      update.bind(2, record_id).run();
    }
    if (turn.boot != B::as_written) {
      auto update = connection.prepare("UPDATE explorer_chat_progress SET boot_id = ? WHERE record_id = ?");
      if (turn.boot == B::none) {
        update.bind_null(1);
      } else {
        update.bind(1, "00000000-0000-4000-8000-000000000000");
      }
      update.bind(2, record_id).run();
    }
    ids.push_back(id);
  }
  EXPECT_EQ(db().get_investigation(ids[0])["investigation_status"], "in_progress");
  EXPECT_EQ(db().get_investigation(ids[0], ToolResults::bounded)["full_conversation"], question);

  // The next worker's store.
  db_->close();
  db_.reset();
  db();
  ::waitpid(static_cast<pid_t>(zombie), nullptr, 0);
  for (size_t case_idx = 0; case_idx < std::size(cases); ++case_idx) {
    const Case& turn = cases[case_idx];
    SCOPED_TRACE(turn.name);
    const OrderedJson record = db().get_investigation(ids[case_idx], ToolResults::bounded);
    if (!turn.sealed) {
      EXPECT_EQ(record["investigation_status"], "in_progress");
      EXPECT_EQ(record["full_conversation"], question);
      continue;
    }
    OrderedJson expected = question;
    expected.push_back({{"role", "assistant"},
                        {"content", std::string("streamed by ") + turn.name},
                        {"interrupted", kInterruptedNote}});
    EXPECT_EQ(record["investigation_status"], "error");
    EXPECT_EQ(record["full_conversation"], expected);
    EXPECT_EQ(db().get_investigation_history(std::nullopt, 50, 0).size(), std::size(cases));
  }
  // A save ends the record of its run: nothing is left to seal.
  const int64_t left = count("SELECT count(*) FROM explorer_chat_progress");
  db().save_investigation_conversation(ids[2], question, OrderedJson::object(), "completed",
                                       db().get_investigation(ids[2])["id"].get<int64_t>());
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_progress"), left - 1);
}

// A file whose record of runs an older worker wrote (a process id alone)
// opens: its turns are judged by their pid, and runs record all of a worker
// in it from then on.
TEST_F(InvestigationStore, AnOlderRecordOfRunsIsKeptAndJudgedByItsPid) {
  const OrderedJson question = OrderedJson::array({{{"role", "user"}, {"content", "why?"}}});
  {
    fs::create_directories(data_dir());
    Connection old = raw();
    old.exec(storage::kExplorerChatsSchema);
    old.exec("CREATE TABLE explorer_chat_progress (record_id INTEGER PRIMARY KEY, worker_pid INTEGER NOT NULL, "
             "streamed TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL)");
    for (const char* id : {"inv-ended", "inv-running"}) {
      old.prepare("INSERT INTO explorer_chats (investigation_id, user_message, full_conversation, created_at, "
                  "updated_at, investigation_status) VALUES (?, 'why?', ?, '2026-01-01T00:00:00', "
                  "'2026-01-01T00:00:00', 'in_progress')")
          .bind(1, id)
          .bind(2, question.dump())
          .run();
    }
    old.prepare("INSERT INTO explorer_chat_progress VALUES (1, ?, 'cut here', '2026-01-01T00:00:00')")
        .bind(1, ended_child(true))
        .run();
    old.prepare("INSERT INTO explorer_chat_progress VALUES (2, ?, '', '2026-01-01T00:00:00')")
        .bind(1, static_cast<int64_t>(::getppid()))
        .run();
  }
  EXPECT_EQ(db().get_investigation("inv-ended")["full_conversation"].back(),
            OrderedJson({{"role", "assistant"}, {"content", "cut here"}, {"interrupted", kInterruptedNote}}));
  EXPECT_EQ(db().get_investigation("inv-running")["investigation_status"], "in_progress");
  db().checkpoint_run(2, question);
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_progress WHERE record_id = 2 AND worker_pid = " +
                  std::to_string(::getpid()) + " AND worker_started IS NOT NULL AND boot_id IS NOT NULL"),
            1);
}

// What a cut run's calls had made is kept: each result made before its
// worker ended joins the turn after the message that asked for its call,
// and every call the model's answer asked for is answered once: by its
// result, as having started with an unknown outcome, or as not started. An
// approved call of an earlier answer, cut while it ran, keeps its badge.
TEST_F(InvestigationStore, ACutRunKeepsEachResultItMadeAndTellsEveryCallOnce) {
  const auto call = [](const char* id, const char* name) {
    return OrderedJson{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
  };
  const auto tool = [](const char* id, const std::string& content) {
    return OrderedJson{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
  };
  const OrderedJson read_result = {{"success", true}, {"rows", OrderedJson::array({1, 2})}};

  // A turn cut while the calls of its model's answer ran.
  const std::string loop_id = create("", "why?");
  const int64_t loop_record = db().get_investigation(loop_id)["id"].get<int64_t>();
  const OrderedJson question = OrderedJson::array({{{"role", "user"}, {"content", "why?"}}});
  db().checkpoint_run(loop_record, question);
  db().store_streamed(loop_record, "Looking.");
  const OrderedJson calls = OrderedJson::array({call("c1", "read_a"), call("c2", "read_b"), call("c3", "read_c")});
  db().store_turn_calls(loop_record, calls);
  db().start_tool_call(loop_record, "c1", "read_a");
  db().store_tool_output(loop_record, "c1", read_result.dump());
  db().start_tool_call(loop_record, "c2", "read_b");

  // A resumed turn cut while the second of two approved writes ran.
  const std::string resume_id = create("", "fix it");
  const int64_t resume_record = db().get_investigation(resume_id)["id"].get<int64_t>();
  const OrderedJson asked = OrderedJson::array(
      {{{"role", "user"}, {"content", "fix it"}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("w1", "write"), call("w2", "write")}}},
       {{"role", "tool"}, {"tool_call_id", "w1"}, {"content", "{\"success\":true}"}, {"morvane_show_error_badge", "approved"}}});
  ASSERT_TRUE(db().save_investigation_conversation(resume_id, asked, OrderedJson::object(), "paused_for_approval",
                                                   resume_record));
  db().start_tool_call(resume_record, "w2", "write", "approved");

  for (const int64_t record_id : {loop_record, resume_record}) {
    Connection connection = raw();
    connection.prepare("UPDATE explorer_chat_progress SET worker_pid = ? WHERE record_id = ?")
        .bind(1, ended_child(true))
        .bind(2, record_id)
        .run();
  }
  db_->close();
  db_.reset();
  db();

  const auto unknown = [](const char* name) {
    return OrderedJson{{"success", false}, {"error", kOutcomeUnknownNote}, {"outcome_unknown", true}, {"tool_name", name}}.dump();
  };
  OrderedJson loop_expected = question;
  loop_expected.push_back(
      {{"role", "assistant"}, {"content", "Looking."}, {"tool_calls", calls}, {"interrupted", kInterruptedNote}});
  loop_expected.push_back(tool("c1", read_result.dump()));
  loop_expected.push_back(tool("c2", unknown("read_b")));
  loop_expected.push_back(
      tool("c3", OrderedJson{{"success", false}, {"error", kNotStartedNote}, {"tool_name", "read_c"}}.dump()));
  const OrderedJson loop_turn = db().get_investigation(loop_id);
  EXPECT_EQ(loop_turn["investigation_status"], "error");
  EXPECT_EQ(loop_turn["full_conversation"], loop_expected);

  OrderedJson resume_expected = asked;
  OrderedJson cut_write = tool("w2", unknown("write"));
  cut_write["morvane_show_error_badge"] = "approved";
  resume_expected.push_back(cut_write);
  resume_expected.push_back({{"role", "assistant"}, {"content", ""}, {"interrupted", kInterruptedNote}});
  EXPECT_EQ(db().get_investigation(resume_id)["full_conversation"], resume_expected);
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_progress_calls"), 0);
}

// A conversation with a tool output of megabytes is written as the text it
// always was, byte for byte, by a checkpoint and by a save whose caller lets
// the output go while the row is written and takes it back from the text;
// the loan is made before the text, told it, takes back after the write and
// goes after the text; the summary is made from the whole conversation, and
// the output reads back whole.
TEST_F(InvestigationStore, AConversationWithALargeToolOutputIsStoredByteForByte) {
  std::string output = R"({"success": true, "rows": [)";
  for (int row = 0; output.size() < 3 * 1024 * 1024; ++row) {
    output += (row ? ", " : "") + std::string(R"({"line": "caf\u00e9 \"quoted\" \\ é 🚀 row )") +
              std::to_string(row) + "\"}";
  }
  output += "]}";
  OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "why?"}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {{{"id", "call_1"}, {"type", "function"}}}}},
       {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", output}},
       {{"role", "assistant"}, {"content", std::string("odd byte \xff, number ") + "1.5e-7"}, {"score", 0.1}}});
  EXPECT_EQ(stored_json_text(conversation), conversation.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));

  struct Case {
    const char* name;
    bool checkpoint;
  };
  for (const Case& write : {Case{"checkpoint", true}, Case{"save", false}}) {
    SCOPED_TRACE(write.name);
    const std::string id = create("", "why?");
    const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
    // Records the steps of the loan and the text it is told.
    class Loan : public ConversationLoan {
     public:
      Loan(std::vector<std::string>& steps, std::string& told) : steps_(steps), told_(told) { steps_.push_back("made"); }
      ~Loan() override { steps_.push_back("dropped"); }
      void let_go(const std::string& text) override {
        steps_.push_back("told the text");
        told_ = text;
      }
      void take_back() override { steps_.push_back("took back"); }

     private:
      std::vector<std::string>& steps_;
      std::string& told_;
    };
    std::vector<std::string> steps;
    std::string told;
    const auto lend = [&] { return std::make_unique<Loan>(steps, told); };
    if (write.checkpoint) {
      db().checkpoint_run(record_id, conversation, lend);
    } else {
      ASSERT_TRUE(
          db().save_investigation_conversation(id, conversation, OrderedJson::object(), "completed", record_id, lend));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"made", "told the text", "took back", "dropped"}));
    // The output is kept apart, as it is; the text refers to it.
    const int64_t kept = count("SELECT id FROM explorer_chat_outputs WHERE investigation_id = '" + id + "'");
    EXPECT_EQ(raw_text("SELECT content FROM explorer_chat_outputs WHERE id = " + std::to_string(kept)), output);
    OrderedJson referring = conversation;
    referring[2]["content"] = {{"morvane_stored_output", kept}};
    // In the form that names its references.
    const std::string expected = R"({"morvane_conversation_form":2,"messages":)" + stored_json_text(referring) + "}";
    EXPECT_EQ(told, expected);
    EXPECT_EQ(raw_text("SELECT full_conversation FROM explorer_chats WHERE id = " + std::to_string(record_id)),
              expected);
    EXPECT_EQ(count("SELECT typeof(full_conversation) = 'text' FROM explorer_chats WHERE id = " +
                    std::to_string(record_id)),
              1);
    const OrderedJson heads = db().get_investigation(id, ToolResults::bounded)["full_conversation"];
    EXPECT_EQ(heads[2]["size"], output.size());
    EXPECT_EQ(db().latest_tool_message(id, "call_1")["content"], output);
    EXPECT_EQ(stored_json_text(db().turn_conversation(record_id)), stored_json_text(conversation));
  }
}

// A next turn starts from the previous turn's conversation: its row and its
// summary are what reading and writing that conversation again would make,
// byte for byte, whether the previous turn was stored by a save, a
// checkpoint, another program, or holds an unreadable or empty text.
TEST_F(InvestigationStore, ANewTurnsRowAndSummaryAreThoseOfThePreviousConversation) {
  std::string output = R"({"success": true, "rows": [)";
  for (int row = 0; output.size() < 2 * kToolOutputEventBytes; ++row) {
    output += (row ? ", " : "") + std::string(R"({"line": "caf\u00e9 \"quoted\" \\ é 🚀 row )") +
              std::to_string(row) + "\"}";
  }
  output += "]}";
  const OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "why?"}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {{{"id", "call_1"}, {"type", "function"}}}}},
       {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", output}},
       {{"role", "assistant"}, {"content", "the gateway timed out"}, {"sender", "ai"}, {"score", 0.1}}});
  struct Case {
    const char* name;
    // How the previous turn's conversation came to be stored: by the store
    // (save or checkpoint), or as this text by another program.
    std::optional<std::string> written;
    bool checkpoint = false;
  };
  const Case cases[] = {
      {"saved", std::nullopt},
      {"checkpointed", std::nullopt, true},
      {"written by another program", conversation.dump()},
      // No answer from "ai" before the question: the preview is the question's.
      {"without an answer", OrderedJson(conversation.begin(), conversation.end() - 1).dump()},
      {"unreadable", std::string("[{\"role\": \"user\", \"content\": \"cut sh")},
      {"no list", std::string(R"({"role": "user"})")},
      {"empty list", std::string("[]")},
      {"empty text", std::string()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string id = create("", "why?", {{"title", "Checkout"}});
    const int64_t previous = db().get_investigation(id, ToolResults::bounded)["id"].get<int64_t>();
    if (test.written) {
      raw().prepare("UPDATE explorer_chats SET full_conversation = ? WHERE id = ?")
          .bind(1, *test.written)
          .bind(2, previous)
          .run();
    } else if (test.checkpoint) {
      db().checkpoint_run(previous, conversation);
    } else {
      ASSERT_TRUE(db().save_investigation_conversation(id, conversation, nullptr, "completed", previous));
    }
    const std::string stored =
        raw_text("SELECT full_conversation FROM explorer_chats WHERE id = " + std::to_string(previous)).value_or("");
    // What the new turn held when it was made from the parsed conversation.
    const OrderedJson parsed = stored.empty() ? OrderedJson::array() : parse_stored_conversation(stored);
    const OrderedJson inherited = parsed.is_array() ? parsed : OrderedJson::array();

    create(id, "and then?", {{"alert_ids", {7}}});
    const std::string next = std::to_string(db().get_investigation(id, ToolResults::bounded)["id"].get<int64_t>());
    EXPECT_EQ(raw_text("SELECT full_conversation FROM explorer_chats WHERE id = " + next), stored_json_text(inherited));
    EXPECT_EQ(count("SELECT typeof(full_conversation) = 'text' FROM explorer_chats WHERE id = " + next), 1);
    EXPECT_EQ(raw_text("SELECT heads FROM explorer_chat_summaries WHERE record_id = " + next),
              stored_json_text(summaries::conversation_heads(inherited)));
    const OrderedJson preview = summaries::preview_of(inherited);
    EXPECT_EQ(raw_text("SELECT preview FROM explorer_chat_summaries WHERE record_id = " + next),
              preview.is_string() ? std::optional<std::string>(preview.get<std::string>()) : std::nullopt);
    EXPECT_EQ(raw_text("SELECT listing_metadata FROM explorer_chat_summaries WHERE record_id = " + next),
              R"({"title":"Checkout","alert_ids":[7]})");
    EXPECT_EQ(db().get_investigation(id)["full_conversation"], inherited);
    EXPECT_EQ(db().turn_conversation(std::stoll(next)), inherited);

    // A question written with its turn follows the copied messages, the
    // summary is the whole conversation's, and the turn is stored as a run's
    // checkpoint stores it.
    const OrderedJson question = {{"role", "user"}, {"content", "and an hour earlier? é"}};
    NewTurn turn;
    turn.investigation_id = id;
    turn.user_message = "and an hour earlier? é";
    turn.appended = OrderedJson::array({question});
    std::string text;
    turn.inherited_text = &text;
    const std::string asked = std::to_string(db().create_investigation(turn).second);
    OrderedJson with_question = inherited;
    with_question.push_back(question);
    EXPECT_EQ(raw_text("SELECT full_conversation FROM explorer_chats WHERE id = " + asked),
              stored_json_text(with_question));
    if (!text.empty()) {
      EXPECT_EQ(text, stored_json_text(with_question));
    }
    EXPECT_EQ(raw_text("SELECT heads FROM explorer_chat_summaries WHERE record_id = " + asked),
              stored_json_text(summaries::conversation_heads(with_question)));
    EXPECT_EQ(raw_text("SELECT preview FROM explorer_chat_summaries WHERE record_id = " + asked),
              summaries::preview_of(with_question).get<std::string>());
    EXPECT_EQ(raw_text("SELECT investigation_status FROM explorer_chats WHERE id = " + asked), "in_progress");
    EXPECT_EQ(count("SELECT worker_pid FROM explorer_chat_progress WHERE streamed = '' AND calls IS NULL AND "
                    "record_id = " + asked),
              static_cast<int64_t>(::getpid()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM explorer_chats WHERE is_latest_investigation = 1 AND investigation_id = '" +
                    id + "'"),
              1);
    EXPECT_EQ(db().turn_conversation(std::stoll(asked)), with_question);
  }
}

// A stored conversation that its turn's summary vouches for is copied into
// the next turn as it lies, never read into the worker: with the trigger
// that would mark the summary out of date gone, a text changed behind the
// store's back is carried over unread.
TEST_F(InvestigationStore, ANewTurnCopiesAVouchedForConversationWithoutReadingIt) {
  const std::string id = create("", "q");
  ASSERT_TRUE(db().save_investigation_conversation(
      id, OrderedJson::array({{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", "a"}}}),
      nullptr, "completed"));
  {
    Connection connection = raw();
    connection.exec("DROP TRIGGER explorer_chat_summaries_conversation");
    connection.prepare("UPDATE explorer_chats SET full_conversation = 'not read'").run();
  }
  create(id, "next");
  EXPECT_EQ(raw_text("SELECT full_conversation FROM explorer_chats WHERE user_message = 'next'"), "not read");
  EXPECT_EQ(db().get_investigation(id, ToolResults::bounded)["full_conversation"].size(), 2u);
}

// What a write's loan takes back is found and decoded in the stored text
// itself: each listed item's member, only where it is a string of that very
// member of that item; and a string decodes, or is compared, exactly as the
// store's printer wrote it, or not at all.
TEST(StoredText, MembersAreFoundAndDecodedAsThePrinterWroteThem) {
  const std::string text =
      R"([{"role":"tool","content":"a\"b"},{"content":{"content":"nested"}},"no object",)"
      R"({"x":"\"content\":\"decoy\"","content":"yes"},{"content":1},{ "content" : "spaced" }])";
  const auto spans = member_text_spans(text, {0, 1, 2, 3, 4, 5, 7}, "content");
  ASSERT_EQ(spans.size(), 7u);
  auto at = [&](std::size_t position) -> std::string {
    if (!spans[position]) return "(none)";
    return text.substr(spans[position]->begin, spans[position]->size);
  };
  EXPECT_EQ(at(0), R"("a\"b")");
  EXPECT_EQ(at(1), "(none)");
  EXPECT_EQ(at(2), "(none)");
  EXPECT_EQ(at(3), R"("yes")");
  EXPECT_EQ(at(4), "(none)");
  EXPECT_EQ(at(5), R"("spaced")");
  EXPECT_EQ(at(6), "(none)");
  // A text that breaks off answers what came before.
  const auto cut = member_text_spans(R"([{"content":"kept"},{"content":"cut)", {0, 1}, "content");
  EXPECT_TRUE(cut[0]);
  EXPECT_FALSE(cut[1]);

  struct Literal {
    const char* literal;
    std::optional<std::string> text;
  };
  for (const Literal& item : std::vector<Literal>{
           {R"("plain")", "plain"},
           {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
           {R"("caf\u00e9 \ud83d\ude80 \u0001")", "café 🚀 \x01"},
           {"\"café 🚀\"", "café 🚀"},
           {R"("")", ""},
           {R"("\ud800")", std::nullopt},
           {R"("\ude80")", std::nullopt},
           {R"("\ud83d\u0041")", std::nullopt},
           {R"("\u12g4")", std::nullopt},
           {R"("\x")", std::nullopt},
           {R"("a\")", std::nullopt},
           {"\"a\nb\"", std::nullopt},
           {R"("a"b")", std::nullopt},
           {"plain", std::nullopt},
       }) {
    SCOPED_TRACE(item.literal);
    EXPECT_EQ(decoded_json_string(item.literal), item.text);
    if (!item.text) continue;
    EXPECT_TRUE(json_string_holds(item.literal, *item.text));
    EXPECT_FALSE(json_string_holds(item.literal, *item.text + "x"));
    if (!item.text->empty()) {
      EXPECT_FALSE(json_string_holds(item.literal, item.text->substr(1)));
    }
  }

  // Every text the printer writes comes back whole, except one that is not
  // UTF-8, which it stores replaced: that one is not held by its text.
  std::string every_byte;
  for (int byte = 1; byte < 0x80; ++byte) every_byte += static_cast<char>(byte);
  for (const std::string& original : {every_byte + "é 🚀 \u2028", std::string("odd \xff byte")}) {
    const std::string stored = stored_json_text(OrderedJson::array({{{"content", original}}}));
    const auto span = member_text_spans(stored, {0}, "content").at(0);
    ASSERT_TRUE(span);
    const std::string_view literal = std::string_view(stored).substr(span->begin, span->size);
    const bool utf8 = original.find('\xff') == std::string::npos;
    EXPECT_EQ(json_string_holds(literal, original), utf8);
    EXPECT_EQ(decoded_json_string(literal) == original, utf8);
  }
}

// A stored conversation read item by item, its long texts decoded apart,
// is the value a parse of the whole text gives, or discarded as that is.
TEST(StoredText, AStoredConversationReadsAsItsWholeParse) {
  std::string large = R"({"rows": [)";
  while (large.size() < kLargeMessageBytes) large += R"("caf\u00e9 \"q\" \\ é 🚀 \u0001", )";
  large += "1]}";
  const OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "why?"}},
       {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", large}, {"tool_name", "fetch"}},
       {{"role", "tool"}, {"content", {{"content", "nested"}}}},
       {{"role", "assistant"}, {"content", "small"}, {"after", "content"}},
       "not a message", 42});
  const std::string stored = stored_json_text(conversation);
  for (const std::string& text : {stored, " " + stored + "\n", std::string("[]"), std::string("[ ]"),
                                  std::string(R"({"content": "x"})"), stored.substr(0, stored.size() - 1),
                                  stored + ",", std::string("[1,]"), std::string(R"([{"content": "a"} {}])")}) {
    SCOPED_TRACE(text.substr(0, 60));
    const OrderedJson expected = parse_json_or_discarded<OrderedJson>(text);
    const OrderedJson read = parse_stored_conversation(text);
    EXPECT_EQ(read.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
      EXPECT_EQ(read, expected);
    }
  }
  EXPECT_EQ(parse_stored_conversation(stored), conversation);
}

//! A result of `bytes` or more with quotes, backslashes and characters of two
//! and four bytes; `tag` makes it differ from another.
std::string long_result(const std::string& tag, std::size_t bytes = kLargeMessageBytes) {
  std::string text = "{\"tag\": \"" + tag + "\", \"rows\": [";
  while (text.size() < bytes) text += R"("caf\u00e9 \"q\" \\ é 🚀", )";
  return text + "1]}";
}

//! A turn's conversation: a question, a model answer asking for calls, and
//! the calls' results.
OrderedJson turn_with(const std::string& question, const std::vector<std::pair<std::string, std::string>>& results) {
  OrderedJson calls = OrderedJson::array();
  for (const auto& [call, _] : results) calls.push_back({{"id", call}, {"type", "function"}});
  OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", question}}, {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}});
  for (const auto& [call, content] : results) {
    conversation.push_back({{"role", "tool"}, {"tool_call_id", call}, {"content", content}});
  }
  return conversation;
}

// Each long result is stored once in its investigation, however many turns,
// saves and checkpoints hold it: the turns' texts refer to it, and every
// read gives the conversation back whole. A result that is not UTF-8 stays
// in the text, replaced; deleting the investigation takes its results.
TEST_F(InvestigationStore, LongResultsAreStoredOncePerInvestigationAndReadBackWhole) {
  const std::string first = long_result("first");
  const std::string second = long_result("second", 2 * kLargeMessageBytes);
  const std::string odd = long_result("odd") + "\xff";
  const std::string id = create("", "why?");
  const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
  OrderedJson conversation = turn_with("why?", {{"c1", first}, {"c2", second}, {"c3", first}, {"c4", odd}});
  db().checkpoint_run(record_id, conversation);
  conversation.push_back({{"role", "assistant"}, {"content", "the gateway timed out"}, {"sender", "ai"}});
  ASSERT_TRUE(db().save_investigation_conversation(id, conversation, nullptr, "completed", record_id));
  const std::string outputs = "SELECT count(*) FROM explorer_chat_outputs WHERE investigation_id = '" + id + "'";
  EXPECT_EQ(count(outputs), 2);
  const auto stored_size = [&](int64_t turn) {
    return count("SELECT length(CAST(full_conversation AS BLOB)) FROM explorer_chats WHERE id = " +
                 std::to_string(turn));
  };
  // The text holds the result that is not UTF-8 and refers to the others.
  OrderedJson expected = conversation;
  expected[5]["content"] = to_valid_utf8(odd);
  EXPECT_LT(stored_size(record_id), static_cast<int64_t>(stored_json_text(expected[5]).size() + 4096));

  // A next question, and a save of its turn with a result of its own.
  const OrderedJson question = {{"role", "user"}, {"content", "and an hour earlier?"}};
  NewTurn turn;
  turn.investigation_id = id;
  turn.user_message = "and an hour earlier?";
  turn.appended = OrderedJson::array({question});
  std::string inherited;
  turn.inherited_text = &inherited;
  const int64_t next = db().create_investigation(turn).second;
  EXPECT_EQ(stored_size(next), stored_size(record_id) + static_cast<int64_t>(stored_json_text(question).size()) + 1);
  expected.push_back(question);
  EXPECT_EQ(db().read_conversation(inherited), expected);
  EXPECT_EQ(db().turn_conversation(next), expected);
  const std::string third = long_result("third");
  OrderedJson later = expected;
  for (auto& message : turn_with("", {{"c5", third}, {"c6", second}})) later.push_back(message);
  ASSERT_TRUE(db().save_investigation_conversation(id, later, nullptr, "completed", next));
  // The new result, and the one that is UTF-8 since it was stored replaced.
  EXPECT_EQ(count(outputs), 4);

  OrderedJson earlier = expected;
  earlier.erase(earlier.end() - 1);
  EXPECT_EQ(db().turn_conversation(record_id), earlier);
  EXPECT_EQ(db().turn_conversation(next), later);
  EXPECT_EQ(db().get_investigation(id)["full_conversation"], later);
  const OrderedJson turns = db().get_investigation_conversation(id);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["full_conversation"], later);
  EXPECT_EQ(db().latest_tool_message(id, "c6")["content"], second);
  const OrderedJson heads = db().get_investigation(id, ToolResults::bounded)["full_conversation"];
  EXPECT_EQ(heads, summaries::conversation_heads(later));
  // A summary made again from the row reads the kept results.
  raw().prepare("UPDATE explorer_chat_summaries SET heads = NULL, preview = NULL").run();
  EXPECT_EQ(db().get_investigation(id, ToolResults::bounded)["full_conversation"], heads);

  // Another investigation with the same result keeps its own.
  const std::string other = create("", "why?");
  ASSERT_TRUE(db().save_investigation_conversation(other, turn_with("why?", {{"c1", first}}), nullptr, "completed"));
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_outputs"), 5);
  ASSERT_TRUE(db().delete_investigation(id).success);
  EXPECT_EQ(count(outputs), 0);
  EXPECT_EQ(db().get_investigation(other)["full_conversation"], turn_with("why?", {{"c1", first}}));
}

// A file written before results were kept apart, its long results in its
// turns' texts, opens and reads as it did; a next question copies such a
// text as it lies, and the next write of the turn keeps the results apart.
TEST_F(InvestigationStore, AnOlderFileWithLongResultsInItsTextsOpensAndReadsWhole) {
  const std::string result = long_result("old");
  const OrderedJson conversation = turn_with("why?", {{"c1", result}});
  {
    fs::create_directories(data_dir());
    Connection old = raw();
    old.exec(storage::kExplorerChatsSchema);
    old.prepare("INSERT INTO explorer_chats (investigation_id, user_message, full_conversation, created_at, "
                "updated_at, investigation_status) VALUES ('inv-old', 'why?', ?, '2026-01-01T00:00:00', "
                "'2026-01-01T00:00:00', 'completed')")
        .bind(1, conversation.dump())
        .run();
  }
  EXPECT_EQ(db().get_investigation("inv-old")["full_conversation"], conversation);
  EXPECT_EQ(db().latest_tool_message("inv-old", "c1")["content"], result);
  EXPECT_EQ(db().get_investigation("inv-old", ToolResults::bounded)["full_conversation"],
            summaries::conversation_heads(conversation));

  NewTurn turn;
  turn.investigation_id = "inv-old";
  turn.user_message = "next";
  turn.appended = OrderedJson::array({{{"role", "user"}, {"content", "next"}}});
  std::string inherited;
  turn.inherited_text = &inherited;
  const int64_t next = db().create_investigation(turn).second;
  OrderedJson expected = conversation;
  expected.push_back(turn.appended[0]);
  EXPECT_EQ(db().read_conversation(inherited), expected);
  EXPECT_EQ(db().turn_conversation(next), expected);
  db().checkpoint_run(next, expected);
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_outputs WHERE investigation_id = 'inv-old'"), 1);
  EXPECT_LT(count("SELECT length(full_conversation) FROM explorer_chats WHERE id = " + std::to_string(next)), 4096);
  EXPECT_EQ(db().turn_conversation(next), expected);
  EXPECT_EQ(db().get_investigation_conversation("inv-old")[0]["full_conversation"], conversation);
}

// A text that refers to kept results is no conversation to a reader that
// does not know them (an older worker takes a stored conversation for the
// list its text parses to, and would show each reference as the result):
// it is an object naming its form, read whole by the store, carried over by
// a next question, while a text with no reference stays the plain list any
// reader reads. A text of a form this store does not know reads as none.
TEST_F(InvestigationStore, ATextReferringToKeptResultsIsNoListToAReaderThatDoesNotKnowThem) {
  const std::string result = long_result("kept");
  const std::string id = create("", "why?");
  const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
  const OrderedJson conversation = turn_with("why?", {{"c1", result}});
  ASSERT_TRUE(db().save_investigation_conversation(id, conversation, nullptr, "completed", record_id));
  const auto stored = [&](int64_t turn) {
    return raw_text("SELECT full_conversation FROM explorer_chats WHERE id = " + std::to_string(turn)).value_or("");
  };
  // What an older worker parses the text to.
  const auto plain_parse = [](const std::string& text) { return parse_json_or_discarded<OrderedJson>(text); };
  EXPECT_TRUE(plain_parse(stored(record_id)).is_object());
  EXPECT_EQ(plain_parse(stored(record_id))["morvane_conversation_form"], 2);
  EXPECT_EQ(db().turn_conversation(record_id), conversation);
  EXPECT_EQ(db().latest_tool_message(id, "c1")["content"], result);

  // A next question appends to the list within the form.
  NewTurn turn;
  turn.investigation_id = id;
  turn.user_message = "and then?";
  turn.appended = OrderedJson::array({{{"role", "user"}, {"content", "and then?"}}});
  std::string inherited;
  turn.inherited_text = &inherited;
  const int64_t next = db().create_investigation(turn).second;
  OrderedJson expected = conversation;
  expected.push_back(turn.appended[0]);
  EXPECT_EQ(inherited, stored(next));
  EXPECT_TRUE(plain_parse(stored(next)).is_object());
  EXPECT_EQ(db().read_conversation(inherited), expected);
  EXPECT_EQ(db().turn_conversation(next), expected);
  EXPECT_EQ(db().get_investigation(id, ToolResults::bounded)["full_conversation"],
            summaries::conversation_heads(expected));

  // No reference, no form: short results, and a long one that is not UTF-8
  // (kept in the text itself).
  for (const OrderedJson& plain : {turn_with("why?", {{"c1", "short"}}), turn_with("why?", {{"c1", result + "\xff"}})}) {
    ASSERT_TRUE(db().save_investigation_conversation(id, plain, nullptr, "completed", next));
    EXPECT_TRUE(plain_parse(stored(next)).is_array());
  }

  // A newer form, or the form broken off, reads as no conversation.
  const std::string list = stored_json_text(turn_with("why?", {{"c1", "short"}}));
  for (const std::string& text : {R"({"morvane_conversation_form":3,"messages":)" + list + "}",
                                  R"({"morvane_conversation_form":2,"messages":)" + list}) {
    SCOPED_TRACE(text.substr(0, 40));
    raw().prepare("UPDATE explorer_chats SET full_conversation = ? WHERE id = ?").bind(1, text).bind(2, next).run();
    EXPECT_EQ(db().turn_conversation(next), OrderedJson::array());
    EXPECT_EQ(db().get_investigation(id, ToolResults::bounded)["full_conversation"], OrderedJson::array());
  }
}

// A file whose texts refer to kept results as plain lists (as the store
// wrote them before it named their form) is brought to the named form once,
// when a store first opens it: each such text wrapped, its summary kept as
// it was (no kept result read again), texts without references left as
// they are; and a plain list that refers to kept results still reads whole.
TEST_F(InvestigationStore, AFileReferringToKeptResultsInPlainListsIsMarkedOnceOnOpen) {
  const std::string result = long_result("kept");
  const OrderedJson referring = turn_with("why?", {{"c1", result}});
  const OrderedJson plain = turn_with("why?", {{"c1", "short"}});
  const std::string id = create("", "why?");
  const int64_t first = db().get_investigation(id)["id"].get<int64_t>();
  ASSERT_TRUE(db().save_investigation_conversation(id, referring, nullptr, "completed", first));
  const std::string other = create("", "why?");
  ASSERT_TRUE(db().save_investigation_conversation(other, plain, nullptr, "completed"));
  const auto text_of = [&](int64_t turn) {
    return raw_text("SELECT full_conversation FROM explorer_chats WHERE id = " + std::to_string(turn)).value_or("");
  };
  const auto heads_of = [&](int64_t turn) {
    return raw_text("SELECT heads FROM explorer_chat_summaries WHERE record_id = " + std::to_string(turn));
  };
  const std::string named = text_of(first);
  const std::string other_text = text_of(db().get_investigation(other)["id"].get<int64_t>());
  const std::optional<std::string> heads = heads_of(first);
  const std::optional<std::string> preview =
      raw_text("SELECT preview FROM explorer_chat_summaries WHERE record_id = " + std::to_string(first));
  ASSERT_TRUE(heads && preview);
  db_->close();
  db_.reset();
  // The file as the store wrote it before: the plain list, version 0.
  const auto write_plain = [&](int64_t turn) {
    Connection connection = raw();
    connection.prepare("UPDATE explorer_chats SET full_conversation = ? WHERE id = ?")
        .bind(1, stored_message_list(named))
        .bind(2, turn)
        .run();
    connection.prepare("UPDATE explorer_chat_summaries SET preview = ?, heads = ? WHERE record_id = ?")
        .bind(1, *preview)
        .bind(2, *heads)
        .bind(3, turn)
        .run();
  };
  write_plain(first);
  raw().exec("PRAGMA user_version = 0");
  ASSERT_TRUE(parse_json_or_discarded<OrderedJson>(text_of(first)).is_array());

  EXPECT_EQ(db().turn_conversation(first), referring);
  EXPECT_EQ(text_of(first), named);
  EXPECT_EQ(heads_of(first), heads);
  EXPECT_EQ(text_of(db().get_investigation(other)["id"].get<int64_t>()), other_text);
  EXPECT_EQ(count("PRAGMA user_version"), kStoreVersion);

  // Once: a plain list written since is read whole, and left as it is.
  db_->close();
  db_.reset();
  write_plain(first);
  EXPECT_EQ(db().turn_conversation(first), referring);
  EXPECT_EQ(db().latest_tool_message(id, "c1")["content"], result);
  EXPECT_EQ(text_of(first), stored_message_list(named));
}

// A next question reads the many kept results of its conversation several
// at once: each comes back in its own message, and one that is gone reads
// as such.
TEST_F(InvestigationStore, ANextQuestionReadsEveryKeptResultIntoItsOwnMessage) {
  std::vector<std::pair<std::string, std::string>> results;
  for (int call = 0; call < 9; ++call) {
    results.emplace_back("c" + std::to_string(call), long_result("result " + std::to_string(call)));
  }
  results.emplace_back("short", "small");
  const std::string id = create("", "why?");
  const OrderedJson conversation = turn_with("why?", results);
  ASSERT_TRUE(db().save_investigation_conversation(id, conversation, nullptr, "completed"));
  raw().prepare("DELETE FROM explorer_chat_outputs WHERE CAST(content AS TEXT) = ?").bind(1, results[4].second).run();
  NewTurn turn;
  turn.investigation_id = id;
  turn.user_message = "and then?";
  turn.appended = OrderedJson::array({{{"role", "user"}, {"content", "and then?"}}});
  std::string inherited;
  turn.inherited_text = &inherited;
  db().create_investigation(turn);
  OrderedJson expected = conversation;
  expected.push_back(turn.appended[0]);
  expected[2 + 4]["content"] = kMissingOutputNote;
  EXPECT_EQ(db().read_conversation(inherited), expected);
  EXPECT_EQ(parse_stored_conversation(inherited, stored_output_reader(db().connection())), expected);
}

// A long result is written into its rows in pieces (a BLOB of its bytes, as
// SQLite's incremental writes leave it), a short one as text: each reads back
// byte for byte through every reader, an older worker's plain read of the
// column as text among them, and a turn cut short keeps it.
TEST_F(InvestigationStore, ALongResultWrittenInPiecesReadsBackAsTheSameText) {
  const std::string shorter = long_result("short", 4096);
  const std::string longer = long_result("long", 3 * kLargeMessageBytes + 12345);
  const std::string id = create("", "why?");
  const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
  const OrderedJson question = OrderedJson::array({{{"role", "user"}, {"content", "why?"}}});
  db().checkpoint_run(record_id, question);
  db().start_tool_call(record_id, "c1", "read_a");
  db().store_tool_output(record_id, "c1", shorter);
  db().start_tool_call(record_id, "c2", "read_b");
  db().store_tool_output(record_id, "c2", longer);
  const auto kept_with_turn = [&](const char* call) {
    return "FROM explorer_chat_progress_calls WHERE tool_call_id = '" + std::string(call) + "'";
  };
  for (const auto& [call, content, type] : {std::tuple{"c1", &shorter, "text"}, std::tuple{"c2", &longer, "blob"}}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(raw_text("SELECT typeof(content) " + kept_with_turn(call)), type);
    EXPECT_EQ(raw_text("SELECT content " + kept_with_turn(call)), *content);
  }

  // Kept apart with the conversation, it reads back in every form.
  const OrderedJson conversation = turn_with("why?", {{"c1", shorter}, {"c2", longer}});
  db().checkpoint_run(record_id, conversation);
  EXPECT_EQ(raw_text("SELECT typeof(content) FROM explorer_chat_outputs"), "blob");
  EXPECT_EQ(raw_text("SELECT content FROM explorer_chat_outputs"), longer);
  EXPECT_EQ(db().turn_conversation(record_id), conversation);
  EXPECT_EQ(db().latest_tool_message(id, "c2")["content"], longer);
  NewTurn turn;
  turn.investigation_id = id;
  turn.user_message = "and then?";
  turn.appended = OrderedJson::array({{{"role", "user"}, {"content", "and then?"}}});
  std::string inherited;
  turn.inherited_text = &inherited;
  const int64_t next = db().create_investigation(turn).second;
  OrderedJson expected = conversation;
  expected.push_back(turn.appended[0]);
  EXPECT_EQ(db().read_conversation(inherited), expected);

  // A run of the next turn cut short after its long result was kept: the
  // next worker seals the turn with it.
  db().checkpoint_run(next, expected);
  db().store_turn_calls(next, OrderedJson::array({{{"id", "c3"}, {"type", "function"}}}));
  db().start_tool_call(next, "c3", "read_c");
  db().store_tool_output(next, "c3", longer + " again");
  raw().prepare("UPDATE explorer_chat_progress SET worker_pid = ? WHERE record_id = ?")
      .bind(1, ended_child(true))
      .bind(2, next)
      .run();
  db_->close();
  db_.reset();
  EXPECT_EQ(db().latest_tool_message(id, "c3")["content"], longer + " again");
  EXPECT_EQ(db().latest_tool_message(id, "c2")["content"], longer);
}

// A long write cut short leaves the previous write, never a part of the new
// text: when the transaction fails (here the file may grow no further), and
// when the worker ends right after a commit of its connection.
TEST_F(InvestigationStore, ALongWriteCutShortLeavesThePreviousWriteOrTheWholeNewOne) {
  const std::string before = long_result("before", 2 * kLargeMessageBytes);
  const std::string after = long_result("after", 8 * kLargeMessageBytes);
  const std::string id = create("", "why?");
  const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
  const OrderedJson kept = turn_with("why?", {{"c1", before}});
  const OrderedJson made = turn_with("why?", {{"c1", before}, {"c2", after}});
  db().checkpoint_run(record_id, kept);
  db().start_tool_call(record_id, "c2", "read_b");
  db().store_tool_output(record_id, "c2", before);
  db().close();
  const auto file_size = [](const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? std::uintmax_t{0} : size;
  };

  enum class Cut { file_full, ends_at_commit };
  for (const Cut cut : {Cut::file_full, Cut::ends_at_commit}) {
    for (const bool checkpoint : {false, true}) {
      SCOPED_TRACE(std::string(cut == Cut::file_full ? "file full, " : "ends at a commit, ") +
                   (checkpoint ? "checkpoint" : "result kept with the turn"));
      const rlim_t bound =
          std::max(file_size(db_file()), file_size(db_file().string() + "-wal")) + 2 * kLargeMessageBytes;
      const pid_t child = ::fork();
      if (child == 0) {
        InvestigationDB store(db_file(), worker_log());
        sqlite3* handle = store.connection().handle();
        if (cut == Cut::file_full) {
          std::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{bound, bound};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        } else {
          sqlite3_wal_hook(handle, [](void*, sqlite3*, const char*, int) -> int { ::_exit(0); }, nullptr);
        }
        try {
          if (checkpoint) {
            store.checkpoint_run(record_id, made);
          } else {
            store.store_tool_output(record_id, "c2", after);
          }
        } catch (const sqlite::SqliteError&) {
          ::_exit(cut == Cut::file_full ? 0 : 3);
        }
        ::_exit(1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the write was not cut";
      const std::string kept_call = "FROM explorer_chat_progress_calls WHERE tool_call_id = 'c2'";
      const std::optional<std::string> with_turn =
          count("SELECT count(*) " + kept_call) == 1 ? raw_text("SELECT content " + kept_call) : std::nullopt;
      const OrderedJson conversation = db().turn_conversation(record_id);
      db().close();
      if (cut == Cut::file_full) {
        EXPECT_EQ(with_turn, before);
        EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_outputs"), 1);
        EXPECT_EQ(conversation, kept);
        continue;
      }
      // Its one commit went through whole: the new text, all of it.
      if (checkpoint) {
        EXPECT_EQ(conversation, made);
        EXPECT_FALSE(with_turn.has_value());
      } else {
        EXPECT_EQ(with_turn, after);
      }
      // The previous write again, for the next case.
      db().checkpoint_run(record_id, kept);
      db().start_tool_call(record_id, "c2", "read_b");
      db().store_tool_output(record_id, "c2", before);
      db().close();
    }
  }
}

// A save of a turn that is not there stores nothing, not even the long
// results of its conversation, and makes no loan of it.
TEST_F(InvestigationStore, ASaveOfATurnThatIsNotThereStoresNothing) {
  const std::string id = create("", "why?");
  const OrderedJson conversation = turn_with("why?", {{"c1", long_result("lost")}});
  bool lent = false;
  const auto lend = [&]() -> std::unique_ptr<ConversationLoan> {
    lent = true;
    return nullptr;
  };
  EXPECT_FALSE(db().save_investigation_conversation(id, conversation, nullptr, "completed", 999'999, lend));
  EXPECT_FALSE(db().save_investigation_conversation("no-such-investigation", conversation, nullptr, "completed",
                                                    std::nullopt, lend));
  EXPECT_FALSE(lent);
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_outputs"), 0);
  EXPECT_EQ(db().get_investigation(id)["full_conversation"], OrderedJson::array());
}

// A worker that ends in the middle of a write (killed, out of memory) leaves
// the turn whole: the new results it had stored and the turn's text are one
// transaction, so the turn reads as the previous write left it, no result is
// left behind unreferred, and the next write goes through.
TEST_F(InvestigationStore, AWorkerEndedInTheMiddleOfAWriteLeavesTheTurnWhole) {
  const std::string kept = long_result("kept");
  const std::string made = long_result("made");
  const OrderedJson before = turn_with("why?", {{"c1", kept}});
  OrderedJson after = before;
  for (auto& message : turn_with("", {{"c2", made}})) after.push_back(message);
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "checkpoint" : "save");
    const std::string id = create("", "why?");
    const int64_t record_id = db().get_investigation(id)["id"].get<int64_t>();
    ASSERT_TRUE(db().save_investigation_conversation(id, before, nullptr, "completed", record_id));
    db().close();
    // The worker ends once the text is made: the new result is stored, the
    // row not yet written.
    class Ends : public ConversationLoan {
     public:
      void let_go(const std::string&) override { ::_exit(0); }
      void take_back() override {}
    };
    const pid_t child = ::fork();
    if (child == 0) {
      InvestigationDB store(db_file(), worker_log());
      const auto ends = [] { return std::make_unique<Ends>(); };
      if (checkpoint) {
        store.checkpoint_run(record_id, after, ends);
      } else {
        store.save_investigation_conversation(id, after, nullptr, "completed", record_id, ends);
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not reach its text";
    EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_outputs WHERE investigation_id = '" + id + "'"), 1);
    db_.reset();
    EXPECT_EQ(db().turn_conversation(record_id).at(2)["content"], kept);
    ASSERT_TRUE(db().save_investigation_conversation(id, after, nullptr, "completed", record_id));
    EXPECT_EQ(db().turn_conversation(record_id), after);
    EXPECT_EQ(count("SELECT count(*) FROM explorer_chat_outputs WHERE investigation_id = '" + id + "'"), 2);
  }
}

TEST_F(InvestigationStore, DeletionReportsOnlyImagesInsideTheImageFolder) {
  const std::string id = create("", "q", {{"images", {"image_uploads/a.png", "https://cdn.example.test/b.png",
                                                       "/etc/passwd", "image_uploads/../assets.db", "", 42,
                                                       "c.png"}}});
  create(id, "second", {{"images", {"image_uploads/a.png"}}});
  ASSERT_TRUE(db().save_investigation_conversation(
      id,
      {{{"role", "user"}, {"metadata", {{"images", {"image_uploads/d.png", "image_uploads/a.png"}}}}},
       {{"role", "assistant"}, {"metadata", "not an object"}},
       "not a message"},
      {{"images", {"image_uploads/a.png"}}}));
  {
    Connection connection = raw();
    connection.exec(
        "INSERT INTO approval_events (approval_id, investigation_id, expires_at, created_at, updated_at) "
        "VALUES ('ap', '" + id + "', 'x', 'x', 'x')");
  }

  const DeletedInvestigation deleted = db().delete_investigation(id);
  EXPECT_TRUE(deleted.success);
  EXPECT_EQ(deleted.deleted_count, 2);
  EXPECT_EQ(std::set<std::string>(deleted.image_paths.begin(), deleted.image_paths.end()),
            (std::set<std::string>{"image_uploads/a.png", "image_uploads/d.png"}));
  EXPECT_EQ(deleted.image_paths.size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM explorer_chats"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM approval_events"), 1);

  EXPECT_EQ(db().delete_investigation(id).to_json(),
            (OrderedJson{{"success", false}, {"deleted_count", 0}, {"image_paths", OrderedJson::array()}}));
}

TEST_F(InvestigationStore, DeletionDoesNotReportALinkThatLeavesTheImageFolder) {
  const std::string id = create("", "q", {{"images", {"image_uploads/link.png", "image_uploads/real.png"}}});
  fs::create_directories(data_dir() / "image_uploads");
  fs::create_symlink(db_file(), data_dir() / "image_uploads" / "link.png");
  EXPECT_EQ(db().delete_investigation(id).image_paths, std::vector<std::string>{"image_uploads/real.png"});
}

TEST_F(InvestigationStore, StoreObjectsOnOneThreadShareItsConnection) {
  InvestigationDB second(db_file(), worker_log());
  EXPECT_EQ(&db().connection(), &second.connection());
  sqlite::Connection* other_thread = nullptr;
  std::thread([&] { other_thread = &db().connection(); }).join();
  EXPECT_NE(other_thread, &db().connection());
}

}  // namespace
}  // namespace investigation_store_test
}  // namespace morvane::worker
