// The investigation store: investigations and tool-call approvals in the
// shared SQLite file assets.db of the data directory.
//
// An investigation is the set of explorer_chats rows sharing one
// investigation_id, one row per user turn; exactly one of them, the newest,
// carries is_latest_investigation = 1. Records come back as JSON objects with
// the row's columns by name, `metadata` parsed into an object and
// `full_conversation` into an array (unreadable text reads as empty).
//
// Threads: a store object is shared by every request thread. Each thread runs
// its statements on a connection of its own, opened on first use and closed
// when the thread ends (or by close()). Failures of the database throw
// sqlite::SqliteError carrying SQLite's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/investigation_db/sqlite.h"
#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane {
class Logger;
}  // namespace morvane

namespace morvane::worker {

//! The statuses the system writes; the store accepts any text.
namespace investigation_status {
inline constexpr const char* kCreated = "created";
inline constexpr const char* kInProgress = "in_progress";
inline constexpr const char* kPausedForApproval = "paused_for_approval";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kError = "error";
}  // namespace investigation_status

//! Arguments of InvestigationDB::create_investigation.
struct NewTurn {
  std::optional<std::string> investigation_id;  // none or empty: a new UUID
  std::string user_message;
  OrderedJson metadata = nullptr;  // an object, or null for none
  std::string session_type = "ui_trigger";
  std::optional<std::string> user_email;
  std::optional<int64_t> account_id;
  //! When set, receives the stored text of the conversation the new turn
  //! copied from the previous one, if it was copied as it lies (see
  //! create_investigation), with `appended` in it; left alone otherwise.
  std::string* inherited_text = nullptr;
  //! Messages (a list; null for none) that follow the inherited ones in the
  //! new turn's conversation, written with it: the new question. A turn made
  //! with them is stored as checkpoint_run stores a run's turn (status
  //! in_progress, the record of this process's run started), so that a run
  //! that changed nothing since need not write the conversation again.
  OrderedJson appended = nullptr;
};

//! How a read hands back the stored conversations.
enum class ToolResults {
  //! As stored.
  whole,
  //! Each tool message whose text content is longer than
  //! kToolOutputEventBytes keeps only its head (kToolOutputHeadBytes, whole
  //! UTF-8 characters) and says so: `truncated` true, `size` the whole
  //! content's length in bytes and `note` a sentence for the reader. The
  //! whole result stays in the store (get_tool_output reads it).
  bounded,
};

//! The most an entry of the investigation history carries of each text.
inline constexpr std::size_t kHistoryTextBytes = 512;
inline constexpr std::size_t kHistoryPreviewBytes = 600;
inline constexpr std::size_t kHistoryIdBytes = 64;
inline constexpr std::size_t kHistoryIdsPerList = 16;

//! What a turn cut short by the end of its worker says of itself, in its
//! last assistant message's `interrupted` member.
inline constexpr const char* kInterruptedNote = "The Worker stopped before this answer was finished.";
//! The result of a tool call that had started when its worker ended.
inline constexpr const char* kOutcomeUnknownNote = "The Worker stopped while this ran; its outcome is unknown.";
//! The result of a tool call that its worker ended before starting.
inline constexpr const char* kNotStartedNote = "This tool call was not run: the Worker stopped before it started.";

//! What delete_investigation reports.
struct DeletedInvestigation {
  bool success = false;
  int64_t deleted_count = 0;
  //! Stored image paths that lie under image_uploads/ of the data directory.
  std::vector<std::string> image_paths;
  OrderedJson to_json() const;
};

//! What a write of a conversation lends of it, so that the worker never holds
//! a large tool output in the conversation, in another holder, in the
//! conversation's text and in SQLite's copy of the row at once. The loan is
//! made before the text is (it may set aside other holders' copies then);
//! let_go is told the text once it is made, and may let go of what the text
//! holds; take_back runs once the row is written and SQLite's copy is gone,
//! before anything else reads the conversation, and puts it all back from
//! the text, whether the write succeeded or not. Dropping the loan, once the
//! text is gone, gives back what it set aside.
class ConversationLoan {
 public:
  virtual ~ConversationLoan() = default;
  //! `text` outlives the call of take_back that follows.
  virtual void let_go(const std::string& text) = 0;
  virtual void take_back() = 0;
};

class InvestigationDB {
 public:
  //! Opens the store on `db_path`: creates its directory, switches the file
  //! to write-ahead logging (a failure is logged and ignored) and creates the
  //! tables and indexes that are missing. Throws when the schema cannot be
  //! created.
  explicit InvestigationDB(std::filesystem::path db_path, Logger& log);

  const std::filesystem::path& db_path() const { return db_path_; }

  //! The calling thread's connection to this store's file, opened on first use
  //! with a 10 s busy time-out, autocommit, synchronous=NORMAL and
  //! read_uncommitted=1. Lives until the thread ends or close() is called.
  sqlite::Connection& connection();
  //! Closes the calling thread's connection to this file, if any.
  void close();

  //! Adds a turn that starts from a copy of the previous turn's conversation
  //! and metadata (given keys win); it becomes the only latest row. Runs in
  //! one immediate transaction. Returns (investigation id, record id).
  //! The conversation is copied as it is stored, read once from the
  //! database's pages, and the new turn's summary is the previous turn's:
  //! nothing of it is parsed, unless the previous turn's summary cannot
  //! vouch for it (an empty or unreadable conversation), which is then read
  //! and written as before. The turn's `appended` messages are written
  //! after the copied ones (the copy's text read with room for them), and the
  //! summary then adds their heads to the previous turn's. The previous turn
  //! stops being the latest before its conversation is read.
  std::pair<std::string, int64_t> create_investigation(const NewTurn& turn);

  //! Continues a paused turn in place: merges `metadata` into the latest row
  //! and marks it in_progress; creates a first turn when there is no row.
  std::pair<std::string, int64_t> resume_investigation(const std::string& investigation_id, const OrderedJson& metadata,
                                                       const std::string& session_type = "ui_trigger");

  //! The latest record, or null.
  OrderedJson get_investigation(const std::string& investigation_id, ToolResults results = ToolResults::whole);
  //! The conversation a stored text holds (see parse_stored_conversation),
  //! its kept results read several at once, each thread of the read on a
  //! connection of its own.
  OrderedJson read_conversation(std::string_view text);
  //! The stored conversation of turn `record_id`, read once (see
  //! parse_stored_conversation); an empty list when the turn is gone or its
  //! text is unreadable.
  OrderedJson turn_conversation(int64_t record_id);
  //! The last message of the latest turn's stored conversation that is a
  //! tool message answering `tool_call_id`; null when there is none. The
  //! stored text is read once and no other message is kept while it is read.
  OrderedJson latest_tool_message(const std::string& investigation_id, const std::string& tool_call_id);
  //! The result kept of `tool_call_id`: the one kept with the run of turn
  //! `record_id` since its last checkpoint, else the content of
  //! latest_tool_message; none when neither holds a text. Read straight from
  //! the database into a text of its size.
  std::optional<std::string> kept_tool_output(int64_t record_id, const std::string& investigation_id,
                                              const std::string& tool_call_id);
  //! Every turn, oldest first, with the columns id, full_conversation,
  //! created_at, investigation_id, metadata, investigation_status, user_message.
  OrderedJson get_investigation_conversation(const std::string& investigation_id,
                                             ToolResults results = ToolResults::whole);
  //! The history's entries of the latest turns, newest first; `limit` is
  //! clamped to 1..500 and `offset` to 0 or more. An entry holds what a list
  //! of investigations shows, each part bounded, so that an entry stays within
  //! a few kilobytes whatever its conversation holds: `investigation_id`;
  //! `user_message` (at most kHistoryTextBytes, null when the row has none);
  //! `metadata` with only `title` (a text, at most kHistoryTextBytes) and the
  //! lists `alert_ids`, `service_ids`, `runbook_ids` and `issue_ids` (at most
  //! kHistoryIdsPerList ids of at most kHistoryIdBytes); `created_at`,
  //! `updated_at`, `investigation_status`; and `preview`, the text content of
  //! the conversation's last message whose sender is "ai", else of its last
  //! message (at most kHistoryPreviewBytes; null when that content is no text).
  OrderedJson get_investigation_history(std::optional<int64_t> account_id, int64_t limit, int64_t offset);

  //! Makes the loan of a conversation that is about to be written (see
  //! ConversationLoan).
  using WhileWritten = std::function<std::unique_ptr<ConversationLoan>()>;

  //! Stores the conversation and status of a turn (the given record, else the
  //! latest). When the row has stored metadata, the given keys merge into it,
  //! except pending_tool_calls and pending_tool_executions, which are replaced
  //! and, when not given, emptied. True when a row changed.
  bool save_investigation_conversation(const std::string& investigation_id, const OrderedJson& conversation,
                                       const OrderedJson& metadata, const std::string& investigation_status = "completed",
                                       std::optional<int64_t> record_id = std::nullopt,
                                       const WhileWritten& while_written = {});

  //! Merges every given key into the latest row's metadata. True when a row changed.
  bool update_investigation_metadata(const std::string& investigation_id, const OrderedJson& metadata);

  // A run in progress keeps what it has made of its turn so far, so that a
  // worker that dies in the middle of a run (killed, out of memory) leaves
  // the turn whole: the conversation up to the model call under way is the
  // turn's stored conversation (status in_progress); beside it are kept the
  // text that call has streamed, the tool calls it asked for, each call's
  // start and each result as it is made, before the interface is shown any
  // of them, with who runs the worker (process id, start time, boot). A
  // save of the turn ends the record; the next worker seals the turns of a
  // worker that is gone (seal_cut_runs).

  //! Stores `conversation` as turn `record_id`'s (status in_progress) and
  //! starts the record of a model call of this process with nothing
  //! streamed yet. One transaction.
  void checkpoint_run(int64_t record_id, const OrderedJson& conversation, const WhileWritten& while_written = {});
  //! Keeps `streamed`, all the text the model call under way has streamed.
  void store_streamed(int64_t record_id, std::string_view streamed);
  //! Keeps the tool calls (the `tool_calls` list of the assistant message)
  //! that the model call's answer asked for, before any of them runs.
  void store_turn_calls(int64_t record_id, const OrderedJson& tool_calls);
  //! Records that the call `tool_call_id` starts (its result, once made,
  //! carries `badge` as morvane_show_error_badge), starting the record of
  //! this process's run when there is none. Runs inside the caller's
  //! transaction when one is open on this thread's connection.
  void start_tool_call(int64_t record_id, const std::string& tool_call_id, const std::string& tool_name,
                       const std::optional<std::string>& badge = std::nullopt);
  //! Keeps the result of a started call: `content`, the tool message's
  //! content, written once from where it lies.
  void store_tool_output(int64_t record_id, const std::string& tool_call_id, std::string_view content);
  //! Seals each turn whose run's worker is gone (see worker identity above;
  //! a record of an older worker, with a process id alone, is judged by it):
  //! the results its calls made join the stored conversation after the
  //! message that asked for them; what its model call had streamed joins it
  //! as an assistant message marked `interrupted` (kInterruptedNote), with
  //! the calls that call asked for, each answered once: by its result, else
  //! kOutcomeUnknownNote for a call that had started, else kNotStartedNote.
  //! The turn's status becomes "error". Turns of this worker and of workers
  //! still running are left alone. Returns how many were sealed.
  std::size_t seal_cut_runs();

  //! Removes every turn in one immediate transaction on a connection of its
  //! own, and reports the image files the turns referred to (see
  //! DeletedInvestigation). Approval rows stay.
  DeletedInvestigation delete_investigation(const std::string& investigation_id);

 private:
  void create_schema();
  //! Brings a file of an earlier version of the store to kStoreVersion: the
  //! texts that refer to kept results as plain lists are wrapped in the form
  //! that names them, their summaries kept. Once, in one transaction.
  void upgrade_file();
  //! Makes the summary of every turn that has none or an outdated one (turns
  //! stored before summaries were kept, or written by another program);
  //! returns how many were made.
  std::size_t fill_missing_summaries();

  std::filesystem::path db_path_;
  Logger& log_;
};

//! The context's store on `data_dir`/assets.db, created on first use
//! (`data_dir` counts only then). Safe to call from any thread.
InvestigationDB& get_db(WorkerContext& context, const std::filesystem::path& data_dir);

//! The current UTC time as stored: "2026-12-13T14:03:27.481512", without the
//! fraction when it is zero.
std::string utc_now_text();
//! The same form for a given time.
std::string utc_time_text(std::chrono::system_clock::time_point time);

//! The JSON text the store keeps of a value: compact, text that is not UTF-8
//! replaced. Measured first and written into a string of its exact size: a
//! text of many megabytes grown as it is written would, at each growth, be
//! held twice.
std::string stored_json_text(const OrderedJson& value);

// Long results are kept once per investigation. A message whose "content"
// is a text of kLargeMessageBytes or more (valid UTF-8) is stored with that
// content replaced by a reference, {"morvane_stored_output": ID}, to a row of
// explorer_chat_outputs that holds the text as it is, once for every turn
// and write of the investigation that holds the same text (found again by
// its SHA-256). A next turn copies references, not results; a reader reads
// each result straight into a string of its size, nothing decoded. Every
// reader also reads a result written in the conversation's text itself, as
// conversations stored before, or by another program, hold them.

//
// A text that refers to kept results names its form: it is the object
// {"morvane_conversation_form":2,"messages":[...]} around the list, so that
// a reader that does not know kept results (an older worker) finds no
// conversation in it, where it would otherwise take each reference for the
// result. A text without references stays the plain list any reader reads.
// A file's texts are in these forms from the store's version
// kStoreVersion (the file's user_version) on: opening a file of an earlier
// version wraps the texts that refer to kept results as plain lists.

//! The version of the store's file that this worker writes.
inline constexpr int64_t kStoreVersion = 1;

//! The stored text of `conversation`, a turn's of investigation
//! `investigation_id`: stored_json_text, except that each long content is
//! written as a reference, the result stored first (in the caller's
//! transaction on `db`, when none of the investigation holds it yet), and
//! the list is then wrapped in the form that names its references.
std::string stored_conversation_text(sqlite::Connection& db, const std::string& investigation_id,
                                     const OrderedJson& conversation);

//! Whether `text` is a conversation in the form that refers to kept results.
bool refers_to_kept_outputs(std::string_view text);
//! The list of messages within a stored text: the list the form that refers
//! to kept results wraps, else the text itself (a text of a form this worker
//! does not know then reads as no conversation).
std::string_view stored_message_list(std::string_view text);

//! Reads the kept result `id` (see above); none when it is gone.
using StoredOutputReader = std::function<std::optional<std::string>(int64_t id)>;
//! The reader of kept results on `db`.
StoredOutputReader stored_output_reader(sqlite::Connection& db);
//! A reference's result when it cannot be read.
inline constexpr const char* kMissingOutputNote = "This tool output is no longer stored.";

//! Writes stored_conversation_text(db, investigation_id, conversation)
//! through `write`, which binds the text in place and runs its statement
//! (the statement gone when it returns), lending the conversation for that
//! time as `while_written` says: the loan is made before the text, told the
//! text once it is made, takes back once `write` returns or throws, and is
//! dropped once the text is gone.
void write_lending(sqlite::Connection& db, const std::string& investigation_id, const OrderedJson& conversation,
                   const InvestigationDB::WhileWritten& while_written,
                   const std::function<void(const std::string& text)>& write);

//! Starts the record of this process's run of turn `record_id`, nothing
//! streamed and no call made yet, inside the caller's transaction on `db`
//! (see InvestigationDB::checkpoint_run).
void start_run_record(sqlite::Connection& db, int64_t record_id, const std::string& now);

//! Where a value lies in a JSON text: its first byte and its length.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
};

//! In `text`, a JSON array whose items are objects (as stored_json_text
//! writes a conversation), where the string value of member `key` of each
//! item listed in `items` lies, its quotes included: one answer per listed
//! item, in their order, and none for an item that is missing, no object, or
//! whose member is missing or no string. `items` ascend. One pass over the
//! text whatever their number; a text that is no such array answers none
//! from where it stops being one.
std::vector<std::optional<TextSpan>> member_text_spans(std::string_view text, const std::vector<std::size_t>& items,
                                                       std::string_view key);

//! The text that the JSON string `literal` (quotes included) holds, escapes
//! decoded, in a string of its exact size; nothing when `literal` is no
//! JSON string or holds an escaped lone surrogate, which no UTF-8 text can.
std::optional<std::string> decoded_json_string(std::string_view literal);

//! The conversation that `text` holds, an array as stored_json_text or
//! stored_conversation_text writes it, read so that each long text costs its
//! own size: an item's "content" of a few kilobytes or more of JSON text
//! is decoded into a string of its exact size, a reference to a kept result
//! is read by `read_output` (kMissingOutputNote when it answers none or there
//! is none), the rest of the item parsed as any JSON. The same value as a
//! bounded parse of the whole text, references aside; discarded when that
//! would be.
//! With `deferred`, references are not read: each one's message gets an
//! empty content and is listed there, by its index in the conversation, with
//! the id of the result, for the caller to read.
struct DeferredOutput {
  std::size_t message = 0;
  int64_t id = 0;
};
OrderedJson parse_stored_conversation(std::string_view text, const StoredOutputReader& read_output = {},
                                      std::vector<DeferredOutput>* deferred = nullptr);

//! The id of the kept result that `content` (a message's content) refers
//! to, when it is such a reference.
std::optional<int64_t> stored_output_reference(const OrderedJson& content);

//! Whether the JSON string `literal` (quotes included) holds exactly `text`;
//! nothing is decoded into memory to tell.
bool json_string_holds(std::string_view literal, std::string_view text);

//! A new random UUID (version 4) in its 36-character text form.
std::string new_uuid_text();

}  // namespace morvane::worker
