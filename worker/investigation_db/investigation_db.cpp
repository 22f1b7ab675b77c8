// The store object: file, schema, per-thread connections. The record
// operations are in investigation_records.cpp.
#include "worker/investigation_db/investigation_db.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/data_dir.h"
#include "common/memory.h"
#include "common/utf8.h"
#include "common/storage/explorer_chats.h"
#include "common/storage/sqlite.h"
#include "worker/investigation_db/investigation_summaries.h"
#include "worker/logging.h"

namespace morvane::worker {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 10'000;
// A message's content of this much JSON text or more is decoded where it
// lies, into a string of its size, rather than parsed with the message:
// parsing builds a text character by character.
constexpr std::size_t kDecodedContentBytes = 4 * 1024;
// How many threads read a conversation's kept results at most.
constexpr std::size_t kKeptReadThreads = 4;

constexpr std::string_view kOutputReferenceKey = "morvane_stored_output";
// What stands around the list of a text that refers to kept results.
constexpr std::string_view kReferringFormHead = R"({"morvane_conversation_form":2,"messages":)";
constexpr std::string_view kReferringFormTail = "}";

// explorer_chats is created from the definition the shell's migration uses
// (common/storage/explorer_chats.h); these are the worker's own tables.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS approval_events (
        approval_id TEXT PRIMARY KEY,
        account_id INTEGER,
        investigation_id TEXT,
        status TEXT NOT NULL DEFAULT 'pending',
        expires_at TEXT NOT NULL,
        metadata TEXT,
        is_active INTEGER DEFAULT 1,
        actor_id TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        CHECK(status IN ('pending', 'approved', 'rejected', 'timeout'))
    ))",
    "CREATE INDEX IF NOT EXISTS idx_approval_account ON approval_events(account_id, is_active)",
    "CREATE INDEX IF NOT EXISTS idx_approval_investigation ON approval_events(investigation_id, is_active)",
    "CREATE INDEX IF NOT EXISTS idx_approval_status ON approval_events(status, is_active, expires_at)",
    "CREATE INDEX IF NOT EXISTS idx_approval_expires ON approval_events(expires_at, is_active)",
    // What the history and a reopen show of a turn, kept when the turn is
    // written, so that neither reads its stored conversation: the listing's
    // part of the metadata, the preview and the conversation with its long
    // tool results cut to their heads (see investigation_summaries.cpp).
    // A NULL part is out of date and made again from the row when read.
    R"(CREATE TABLE IF NOT EXISTS explorer_chat_summaries (
        record_id INTEGER PRIMARY KEY,
        listing_metadata TEXT,
        preview TEXT,
        heads TEXT
    ))",
    // Whoever writes a turn, its summary never outlives what it was made of.
    R"(CREATE TRIGGER IF NOT EXISTS explorer_chat_summaries_conversation
        AFTER UPDATE OF full_conversation ON explorer_chats BEGIN
        UPDATE explorer_chat_summaries SET preview = NULL, heads = NULL WHERE record_id = NEW.id;
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS explorer_chat_summaries_metadata
        AFTER UPDATE OF metadata ON explorer_chats BEGIN
        UPDATE explorer_chat_summaries SET listing_metadata = NULL WHERE record_id = NEW.id;
    END)",
    R"(CREATE TRIGGER IF NOT EXISTS explorer_chat_summaries_gone
        AFTER DELETE ON explorer_chats BEGIN
        DELETE FROM explorer_chat_summaries WHERE record_id = OLD.id;
    END)",
    // The record of a run in progress (see InvestigationDB::checkpoint_run).
    R"(CREATE TABLE IF NOT EXISTS explorer_chat_progress (
        record_id INTEGER PRIMARY KEY,
        worker_pid INTEGER NOT NULL,
        streamed TEXT NOT NULL DEFAULT '',
        updated_at TEXT NOT NULL
    ))",
    R"(CREATE TRIGGER IF NOT EXISTS explorer_chat_progress_gone
        AFTER DELETE ON explorer_chats BEGIN
        DELETE FROM explorer_chat_progress WHERE record_id = OLD.id;
    END)",
    // The tool calls of a run in progress since its last checkpoint: each
    // call's start, then its result once made (content NULL until then).
    R"(CREATE TABLE IF NOT EXISTS explorer_chat_progress_calls (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        record_id INTEGER NOT NULL,
        tool_call_id TEXT NOT NULL,
        tool_name TEXT NOT NULL DEFAULT '',
        badge TEXT,
        content TEXT,
        UNIQUE(record_id, tool_call_id)
    ))",
    R"(CREATE TRIGGER IF NOT EXISTS explorer_chat_progress_calls_gone
        AFTER DELETE ON explorer_chat_progress BEGIN
        DELETE FROM explorer_chat_progress_calls WHERE record_id = OLD.record_id;
    END)",
    // Long results, kept once per investigation and referred to by its
    // stored conversations (see stored_conversation_text). Gone with the
    // investigation's last turn, whoever deletes it.
    R"(CREATE TABLE IF NOT EXISTS explorer_chat_outputs (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        investigation_id TEXT NOT NULL,
        digest TEXT NOT NULL,
        content TEXT NOT NULL,
        UNIQUE(investigation_id, digest)
    ))",
    R"(CREATE TRIGGER IF NOT EXISTS explorer_chat_outputs_gone
        AFTER DELETE ON explorer_chats
        WHEN NOT EXISTS (SELECT 1 FROM explorer_chats WHERE investigation_id = OLD.investigation_id) BEGIN
        DELETE FROM explorer_chat_outputs WHERE investigation_id = OLD.investigation_id;
    END)",
    // The columns after a row's conversation are read from these indexes,
    // never from the row, whose conversation of megabytes lies before them.
    "CREATE INDEX IF NOT EXISTS idx_explorer_chats_listing ON explorer_chats(is_latest_investigation, created_at DESC, "
    "account_id, investigation_id, updated_at, investigation_status)",
    "CREATE INDEX IF NOT EXISTS idx_explorer_chats_turns ON explorer_chats(investigation_id, is_latest_investigation, "
    "created_at, updated_at, investigation_status, session_type, user_email, account_id)",
};

// Serializes the switch to write-ahead logging.
std::mutex db_init_lock;

// The calling thread's connections, one per database file; closed when the
// thread ends. Every store object on the same file shares its thread's one.
thread_local std::map<std::string, sqlite::Connection> thread_connections;

}  // namespace

InvestigationDB::InvestigationDB(fs::path db_path, Logger& log) : db_path_(std::move(db_path)), log_(log) {
  if (db_path_.has_parent_path()) {
    std::error_code ignored;
    if (db_path_.is_absolute()) {
      (void)create_app_data_dir(db_path_.parent_path());
    } else {
      fs::create_directories(db_path_.parent_path(), ignored);
    }
  }
  if (auto prepared = storage::prepare_private_database(db_path_); !prepared) {
    log_.warning(fmt::format("⚠️ Failed to make the database file private: {}", prepared.error()));
  }
  {
    std::lock_guard lock(db_init_lock);
    try {
      sqlite::Connection setup(db_path_, kBusyTimeoutMs);
      auto pragma = setup.prepare("PRAGMA journal_mode=WAL");
      if (pragma.step()) (void)pragma.text(0);
    } catch (const std::exception& error) {
      log_.warning(fmt::format("⚠️ Failed to initialize WAL mode: {}", error.what()));
    }
  }
  create_schema();
  upgrade_file();
  if (const std::size_t sealed = seal_cut_runs(); sealed > 0) {
    log_.warning(fmt::format("⚠️ Kept {} turn(s) that a stopped worker left unfinished", sealed));
  }
  if (const std::size_t filled = fill_missing_summaries(); filled > 0) {
    log_.info(fmt::format("✅ Summarized {} stored turn(s) for the history", filled));
  }
  log_.info(fmt::format("✅ Investigation database initialized at {}", db_path_.string()));
}

void InvestigationDB::create_schema() {
  sqlite::Connection& db = connection();
  db.exec(storage::kExplorerChatsSchema);
  for (const char* statement : kSchema) db.exec(statement);
  // Columns the record of a run in progress gained: a file written before
  // has the table without them.
  std::set<std::string> columns;
  {
    auto info = db.prepare("PRAGMA table_info(explorer_chat_progress)");
    while (info.step()) columns.insert(info.text(1));
  }
  for (const auto& [column, type] : {std::pair<const char*, const char*>{"worker_started", "INTEGER"},
                                     {"boot_id", "TEXT"},
                                     {"calls", "TEXT"}}) {
    if (columns.contains(column)) continue;
    try {
      db.exec(fmt::format("ALTER TABLE explorer_chat_progress ADD COLUMN {} {}", column, type));
    } catch (const sqlite::SqliteError& error) {
      // Another process opening the same file added it first.
      if (std::string_view(error.what()).find("duplicate column") == std::string_view::npos) throw;
    }
  }
}

void InvestigationDB::upgrade_file() {
  sqlite::Connection& db = connection();
  const auto version = [&db] {
    auto pragma = db.prepare("PRAGMA user_version");
    return pragma.step() ? pragma.integer(0) : 0;
  };
  if (version() >= kStoreVersion) return;
  sqlite::ImmediateTransaction transaction(db);
  // Another worker opening the same file may have done it meanwhile.
  if (version() >= kStoreVersion) return;
  // Only the turns of investigations with kept results can refer to one.
  std::vector<int64_t> referring;
  {
    auto rows = db.prepare(
        "SELECT id FROM explorer_chats WHERE investigation_id IN (SELECT investigation_id FROM explorer_chat_outputs) "
        "AND substr(full_conversation, 1, 1) = '[' AND instr(full_conversation, ?) > 0");
    rows.bind(1, fmt::format("{{\"{}\":", kOutputReferenceKey));
    while (rows.step()) referring.push_back(rows.integer(0));
  }
  for (const int64_t id : referring) {
    // The same conversation keeps its summary: the trigger that marks it out
    // of date would have every kept result read again to make it.
    std::optional<std::string> preview;
    std::optional<std::string> heads;
    {
      auto summary = db.prepare("SELECT preview, heads FROM explorer_chat_summaries WHERE record_id = ?");
      summary.bind(1, id);
      if (summary.step()) {
        preview = summary.optional_text(0);
        heads = summary.optional_text(1);
      }
    }
    db.prepare("UPDATE explorer_chats SET full_conversation = ? || full_conversation || ? WHERE id = ?")
        .bind(1, kReferringFormHead)
        .bind(2, kReferringFormTail)
        .bind(3, id)
        .run();
    if (heads) {
      db.prepare("UPDATE explorer_chat_summaries SET preview = ?, heads = ? WHERE record_id = ?")
          .bind_or_null(1, preview)
          .bind(2, *heads)
          .bind(3, id)
          .run();
    }
  }
  db.exec(fmt::format("PRAGMA user_version = {}", kStoreVersion));
  transaction.commit();
  if (!referring.empty()) {
    log_.info(fmt::format("✅ Marked {} stored turn(s) as referring to kept tool outputs", referring.size()));
  }
}

std::size_t InvestigationDB::fill_missing_summaries() {
  sqlite::Connection& db = connection();
  std::vector<int64_t> missing;
  {
    auto rows = db.prepare(
        "SELECT chat.id FROM explorer_chats AS chat LEFT JOIN explorer_chat_summaries AS summary "
        "ON summary.record_id = chat.id WHERE summary.record_id IS NULL OR summary.heads IS NULL "
        "OR summary.listing_metadata IS NULL");
    while (rows.step()) missing.push_back(rows.integer(0));
  }
  for (const int64_t id : missing) summaries::summarize_row(db, id);
  return missing.size();
}

sqlite::Connection& InvestigationDB::connection() {
  const std::string key = db_path_.string();
  auto found = thread_connections.find(key);
  if (found != thread_connections.end()) return found->second;
  sqlite::Connection opened(db_path_, kBusyTimeoutMs);
  opened.exec("PRAGMA synchronous=NORMAL");
  opened.exec("PRAGMA read_uncommitted=1");
  return thread_connections.emplace(key, std::move(opened)).first->second;
}

void InvestigationDB::close() { thread_connections.erase(db_path_.string()); }

InvestigationDB& get_db(WorkerContext& context, const fs::path& data_dir) {
  return context.store.get([&] { return std::make_shared<InvestigationDB>(data_dir / "assets.db", context.log); });
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (fraction != 0) text += fmt::format(".{:06}", fraction);
  return text;
}

namespace {

//! What the printer writes, counted only.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

}  // namespace

std::string stored_json_text(const OrderedJson& value) {
  constexpr auto kReplace = OrderedJson::error_handler_t::replace;
  // The printer of OrderedJson::dump(-1, ' ', false, replace), to a counter
  // and then to the text.
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<OrderedJson>(counter, ' ', kReplace).dump(value, false, false, 0);
  std::string text;
  text.reserve(counter->count);
  nlohmann::detail::serializer<OrderedJson>(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ', kReplace)
      .dump(value, false, false, 0);
  return text;
}

namespace {

//! The content of `message` when it is a text of kLargeMessageBytes or more.
const std::string* long_content(const OrderedJson& message) {
  if (!message.is_object()) return nullptr;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return nullptr;
  const std::string& text = content->get_ref<const std::string&>();
  return text.size() >= kLargeMessageBytes ? &text : nullptr;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("no digest for a tool output");
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int index = 0; index < length; ++index) hex += fmt::format("{:02x}", digest[index]);
  return hex;
}

//! The id of the kept result of `investigation_id` holding `content`,
//! stored now when there is none.
int64_t kept_output_id(sqlite::Connection& db, const std::string& investigation_id, const std::string& content) {
  const std::string digest = sha256_hex(content);
  {
    auto found = db.prepare("SELECT id FROM explorer_chat_outputs WHERE investigation_id = ? AND digest = ?");
    found.bind(1, investigation_id).bind(2, digest);
    if (found.step()) return found.integer(0);
  }
  // The row is made with room for the text, which is then written into it in
  // pieces; a savepoint keeps a write cut short from leaving the room alone.
  db.exec("SAVEPOINT kept_output");
  try {
    db.prepare("INSERT INTO explorer_chat_outputs (investigation_id, digest, content) VALUES (?, ?, ?)")
        .bind(1, investigation_id)
        .bind(2, digest)
        .bind_zeroblob(3, content.size())
        .run();
    const int64_t id = db.last_insert_rowid();
    db.write_in_pieces("explorer_chat_outputs", "content", id, content);
    db.exec("RELEASE kept_output");
    return id;
  } catch (...) {
    sqlite3_exec(db.handle(), "ROLLBACK TO kept_output; RELEASE kept_output", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace

std::string stored_conversation_text(sqlite::Connection& db, const std::string& investigation_id,
                                     const OrderedJson& conversation) {
  if (!conversation.is_array() ||
      std::none_of(conversation.begin(), conversation.end(), [](const OrderedJson& message) {
        return long_content(message) != nullptr;
      })) {
    return stored_json_text(conversation);
  }
  // The array as stored_json_text writes it, item by item, in the form that
  // names its references once it holds one.
  std::string text(kReferringFormHead);
  text += '[';
  bool refers = false;
  for (std::size_t index = 0; index < conversation.size(); ++index) {
    if (index > 0) text += ',';
    const OrderedJson& message = conversation[index];
    const std::string* content = long_content(message);
    // A text that is not UTF-8 is stored replaced, in the conversation's text.
    if (content == nullptr || !is_valid_utf8(*content)) {
      text += stored_json_text(message);
      continue;
    }
    const int64_t id = kept_output_id(db, investigation_id, *content);
    refers = true;
    text += '{';
    bool first = true;
    for (auto member = message.begin(); member != message.end(); ++member) {
      if (!first) text += ',';
      first = false;
      text += stored_json_text(OrderedJson(member.key()));
      text += ':';
      text += member.key() == "content" ? fmt::format("{{\"{}\":{}}}", kOutputReferenceKey, id)
                                        : stored_json_text(*member);
    }
    text += '}';
  }
  text += ']';
  if (!refers) {
    text.erase(0, kReferringFormHead.size());
    return text;
  }
  text += kReferringFormTail;
  return text;
}

bool refers_to_kept_outputs(std::string_view text) {
  if (!text.starts_with(kReferringFormHead)) return false;
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return last != std::string_view::npos && last >= kReferringFormHead.size() && text[last] == '}';
}

std::string_view stored_message_list(std::string_view text) {
  if (!refers_to_kept_outputs(text)) return text;
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(kReferringFormHead.size(), last - kReferringFormHead.size());
}

std::optional<int64_t> stored_output_reference(const OrderedJson& content) {
  if (!content.is_object() || content.size() != 1) return std::nullopt;
  const auto id = content.find(kOutputReferenceKey);
  if (id == content.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<int64_t>();
}

StoredOutputReader stored_output_reader(sqlite::Connection& db) {
  return [&db](int64_t id) -> std::optional<std::string> {
    // Straight from the database's pages into a string of its size.
    return db.read_whole("explorer_chat_outputs", "content", id);
  };
}

OrderedJson InvestigationDB::read_conversation(std::string_view text) {
  std::vector<DeferredOutput> deferred;
  OrderedJson conversation = parse_stored_conversation(text, {}, &deferred);
  if (conversation.is_discarded() || deferred.empty()) return conversation;
  // The results are read several at once: reading is most of what a next
  // question waits for before its first model request, and each read is
  // the database's pages copied into the result's own string. What is read
  // is the same, whatever the number of threads.
  std::vector<std::optional<std::string>> kept(deferred.size());
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto read_some = [&](sqlite::Connection& db) {
    const StoredOutputReader read = stored_output_reader(db);
    for (std::size_t at = next++; at < deferred.size(); at = next++) kept[at] = read(deferred[at].id);
  };
  struct Helpers {
    std::vector<std::thread> threads;
    ~Helpers() {
      for (std::thread& thread : threads) thread.join();
    }
  } helpers;
  const std::size_t threads = std::min<std::size_t>(kKeptReadThreads, deferred.size() / 2);
  for (std::size_t index = 1; index < threads; ++index) {
    try {
      helpers.threads.emplace_back([&] {
        std::optional<sqlite::Connection> own;
        try {
          own.emplace(db_path_, kBusyTimeoutMs);
        } catch (const std::exception&) {
          return;  // the others read what this one would have
        }
        try {
          read_some(*own);
        } catch (...) {
          const std::lock_guard lock(failure_lock);
          if (!failure) failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  read_some(connection());
  for (std::thread& helper : helpers.threads) helper.join();
  helpers.threads.clear();
  if (failure) std::rethrow_exception(failure);
  for (std::size_t at = 0; at < deferred.size(); ++at) {
    conversation[deferred[at].message]["content"] =
        kept[at] ? std::move(*kept[at]) : std::string(kMissingOutputNote);
  }
  return conversation;
}

void write_lending(sqlite::Connection& db, const std::string& investigation_id, const OrderedJson& conversation,
                   const InvestigationDB::WhileWritten& while_written,
                   const std::function<void(const std::string& text)>& write) {
  const std::unique_ptr<ConversationLoan> loan = while_written ? while_written() : nullptr;
  const std::string text = stored_conversation_text(db, investigation_id, conversation);
  if (!loan) {
    write(text);
    return;
  }
  loan->let_go(text);
  struct TakeBack {
    ConversationLoan& loan;
    ~TakeBack() { loan.take_back(); }
  } take_back{*loan};
  write(text);
}

namespace {

// Reads a JSON text forward, skipping values without building them.
class JsonTextWalk {
 public:
  explicit JsonTextWalk(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }

  // Steps over `c` (after any blanks) when it comes next.
  bool take(char c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool at_char(char c) {
    skip_blanks();
    return at_ < text_.size() && text_[at_] == c;
  }

  // Steps over the string that starts here; false when none does. A quote
  // closes it unless an odd run of backslashes comes before it.
  bool skip_string() {
    if (!at_char('"')) return false;
    std::size_t from = at_ + 1;
    while (true) {
      const std::size_t quote = text_.find('"', from);
      if (quote == std::string_view::npos) return false;
      std::size_t backslashes = 0;
      while (quote - backslashes > from && text_[quote - backslashes - 1] == '\\') ++backslashes;
      from = quote + 1;
      if (backslashes % 2 == 0) break;
    }
    at_ = from;
    return true;
  }

  // Steps over the value that starts here, nested or not.
  bool skip_value() {
    skip_blanks();
    if (at_ >= text_.size()) return false;
    const char first = text_[at_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
      while (at_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
      return true;
    }
    std::size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The span of member `quoted_key`'s string value in the object that starts
// where `walk` stands, or none; `walk` ends after the object. False when the
// text breaks off or is no JSON there.
bool find_member_span(JsonTextWalk& walk, std::string_view text, std::string_view quoted_key,
                      std::optional<TextSpan>& span) {
  if (!walk.take('{')) return walk.skip_value();
  if (walk.take('}')) return true;
  while (true) {
    if (!walk.at_char('"')) return false;
    const std::size_t key_begin = walk.at();
    if (!walk.skip_string()) return false;
    const bool key_matches = !span && text.substr(key_begin, walk.at() - key_begin) == quoted_key;
    if (!walk.take(':')) return false;
    if (key_matches && walk.at_char('"')) {
      const std::size_t begin = walk.at();
      if (!walk.skip_string()) return false;
      span = TextSpan{begin, walk.at() - begin};
    } else if (!walk.skip_value()) {
      return false;
    }
    if (walk.take(',')) continue;
    return walk.take('}');
  }
}

// Decodes the body of a JSON string, handing the text to `emit` in pieces;
// false when it is no string's body or `emit` answers false.
template <typename Emit>
bool decode_string_body(std::string_view body, Emit&& emit) {
  auto hex4 = [&](std::size_t at, std::uint32_t& value) {
    if (at + 4 > body.size()) return false;
    value = 0;
    for (std::size_t index = at; index < at + 4; ++index) {
      const char c = body[index];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  std::size_t at = 0;
  while (at < body.size()) {
    // The plain run up to the next backslash; a quote or a control
    // character cannot stand in a string.
    std::size_t escape = at;
    while (escape < body.size()) {
      const auto c = static_cast<unsigned char>(body[escape]);
      if (c == '\\' || c == '"' || c < 0x20) break;
      ++escape;
    }
    if (!emit(body.substr(at, escape - at))) return false;
    if (escape == body.size()) break;
    if (body[escape] != '\\' || escape + 1 >= body.size()) return false;
    at = escape + 2;
    // The one-character escapes and what they stand for.
    constexpr std::string_view kEscapes = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    const char kind = body[escape + 1];
    if (kind != 'u') {
      const std::size_t which = kEscapes.find(kind);
      if (which == std::string_view::npos || !emit(kMeanings.substr(which, 1))) return false;
      continue;
    }
    std::uint32_t code = 0;
    if (!hex4(at, code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    at += 4;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (body.substr(at, 2) != "\\u" || !hex4(at + 2, low) || low < 0xDC00 || low > 0xDFFF) return false;
      at += 6;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    char bytes[4];
    if (!emit(std::string_view(bytes, write_utf8(code, bytes)))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::optional<TextSpan>> member_text_spans(std::string_view text, const std::vector<std::size_t>& items,
                                                       std::string_view key) {
  std::vector<std::optional<TextSpan>> spans(items.size());
  const std::string quoted_key = "\"" + std::string(key) + "\"";
  JsonTextWalk walk(text);
  if (items.empty() || !walk.take('[') || walk.take(']')) return spans;
  std::size_t wanted = 0;
  for (std::size_t item = 0; wanted < items.size(); ++item) {
    if (item == items[wanted]) {
      if (!find_member_span(walk, text, quoted_key, spans[wanted])) return spans;
      ++wanted;
    } else if (!walk.skip_value()) {
      return spans;
    }
    if (!walk.take(',')) break;
  }
  return spans;
}

std::optional<std::string> decoded_json_string(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::size_t size = 0;
  if (!decode_string_body(body, [&](std::string_view piece) { return (size += piece.size(), true); })) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  char* end = text.data();
  decode_string_body(body, [&](std::string_view piece) {
    std::memcpy(end, piece.data(), piece.size());
    end += piece.size();
    return true;
  });
  return text;
}

bool json_string_holds(std::string_view literal, std::string_view text) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  std::size_t matched = 0;
  const bool whole = decode_string_body(literal.substr(1, literal.size() - 2), [&](std::string_view piece) {
    if (piece.size() > text.size() - matched || std::memcmp(text.data() + matched, piece.data(), piece.size()) != 0) {
      return false;
    }
    matched += piece.size();
    return true;
  });
  return whole && matched == text.size();
}

OrderedJson parse_stored_conversation(std::string_view stored, const StoredOutputReader& read_output,
                                      std::vector<DeferredOutput>* deferred) {
  const std::string_view text = stored_message_list(stored);
  // Any text that is not read item by item here is parsed whole.
  const auto whole = [&] {
    if (deferred != nullptr) deferred->clear();
    return parse_json_or_discarded<OrderedJson>(text);
  };
  JsonTextWalk walk(text);
  if (!walk.take('[')) return whole();
  OrderedJson conversation = OrderedJson::array();
  if (!walk.take(']')) {
    while (true) {
      walk.skip_blanks();
      const std::size_t begin = walk.at();
      if (!walk.skip_value()) return whole();
      const std::string_view item = text.substr(begin, walk.at() - begin);
      JsonTextWalk item_walk(item);
      std::optional<TextSpan> span;
      if (!item.starts_with('{') || !find_member_span(item_walk, item, "\"content\"", span) ||
          !span || span->size < kDecodedContentBytes) {
        OrderedJson parsed = parse_json_or_discarded<OrderedJson>(item);
        if (parsed.is_discarded()) return whole();
        // A kept result is read in the reference's place.
        if (const auto content = parsed.find("content"); content != parsed.end()) {
          if (const std::optional<int64_t> id = stored_output_reference(*content)) {
            if (deferred != nullptr) {
              deferred->push_back(DeferredOutput{conversation.size(), *id});
              *content = std::string();
            } else {
              std::optional<std::string> kept = read_output ? read_output(*id) : std::nullopt;
              *content = kept ? std::move(*kept) : std::string(kMissingOutputNote);
            }
          }
        }
        conversation.push_back(std::move(parsed));
      } else {
        std::string rest(item.substr(0, span->begin));
        rest += "null";
        rest += item.substr(span->begin + span->size);
        OrderedJson parsed = parse_json_or_discarded<OrderedJson>(rest);
        std::optional<std::string> content = decoded_json_string(item.substr(span->begin, span->size));
        if (parsed.is_discarded() || !content) return whole();
        parsed["content"] = std::move(*content);
        conversation.push_back(std::move(parsed));
      }
      if (walk.take(',')) continue;
      if (!walk.take(']')) return whole();
      break;
    }
  }
  walk.skip_blanks();
  if (walk.at() != text.size()) return whole();
  return conversation;
}

std::string utc_now_text() { return utc_time_text(std::chrono::system_clock::now()); }

std::string new_uuid_text() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a new investigation id");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  for (int byte_idx = 0; byte_idx < 16; ++byte_idx) {
    if (byte_idx == 4 || byte_idx == 6 || byte_idx == 8 || byte_idx == 10) text += '-';
    text += fmt::format("{:02x}", bytes[byte_idx]);
  }
  return text;
}

}  // namespace morvane::worker
