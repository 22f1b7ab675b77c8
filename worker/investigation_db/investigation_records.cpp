// The record operations of the investigation store.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/storage/image_paths.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/investigation_db/investigation_summaries.h"
#include "worker/logging.h"
#include "worker/output_head.h"

namespace morvane::worker {

namespace {

constexpr int kDeleteBusyTimeoutMs = 10'000;
constexpr int64_t kMaxHistoryPage = 500;
constexpr const char* kPendingKeys[] = {"pending_tool_calls", "pending_tool_executions"};

std::string to_text(const OrderedJson& value) { return stored_json_text(value); }

//! Stored JSON text as a value of the wanted kind; anything else reads as an
//! empty one.
//! A conversation's kept results are read by `read_output`.
OrderedJson parse_stored(std::optional<std::string_view> text, OrderedJson::value_t kind,
                         const StoredOutputReader& read_output = {}) {
  OrderedJson empty = kind == OrderedJson::value_t::object ? OrderedJson::object() : OrderedJson::array();
  if (!text || text->empty()) return empty;
  OrderedJson parsed = kind == OrderedJson::value_t::array ? parse_stored_conversation(*text, read_output)
                                                            : parse_json_or_discarded<OrderedJson>(*text);
  if (parsed.is_discarded() || parsed.type() != kind) return empty;
  return parsed;
}

OrderedJson parse_stored(const std::optional<std::string>& text, OrderedJson::value_t kind) {
  return parse_stored(text ? std::optional<std::string_view>(*text) : std::nullopt, kind);
}

OrderedJson parse_stored(const std::string& text, OrderedJson::value_t kind) {
  return parse_stored(std::optional<std::string_view>(text), kind);
}

//! A column's text as it lies in the row, or nothing for null.
std::optional<std::string_view> column_text(const sqlite::Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.text_view(column);
}

//! The current row as a record: columns by name, metadata and
//! full_conversation parsed (its kept results read on `db`).
OrderedJson read_record(sqlite::Connection& db, const sqlite::Statement& row, ToolResults results = ToolResults::whole) {
  OrderedJson record = OrderedJson::object();
  for (int column = 0; column < row.column_count(); ++column) {
    const std::string name = row.column_name(column);
    if (name == "metadata") {
      record[name] = parse_stored(row.optional_text(column), OrderedJson::value_t::object);
      continue;
    }
    if (name == "full_conversation") {
      record[name] = results == ToolResults::bounded
                         ? summaries::parse_conversation_heads(row.text_view(column), stored_output_reader(db))
                         : parse_stored(column_text(row, column), OrderedJson::value_t::array,
                                        stored_output_reader(db));
      continue;
    }
    switch (row.column_type(column)) {
      case SQLITE_NULL: record[name] = nullptr; break;
      case SQLITE_INTEGER: record[name] = row.integer(column); break;
      case SQLITE_FLOAT: record[name] = row.real(column); break;
      default: record[name] = row.text(column); break;
    }
  }
  return record;
}

//! `base` with every member of `overlay` (an object, or null for none) on top.
OrderedJson merged(OrderedJson base, const OrderedJson& overlay) {
  if (overlay.is_object()) {
    for (const auto& [key, value] : overlay.items()) base[key] = value;
  }
  return base;
}

size_t list_size(const OrderedJson& metadata, const char* key) {
  const auto found = metadata.find(key);
  return found != metadata.end() && found->is_array() ? found->size() : 0;
}

//! NULL for an empty object, its JSON text otherwise.
std::optional<std::string> metadata_column(const OrderedJson& metadata) {
  if (!metadata.is_object() || metadata.empty()) return std::nullopt;
  return to_text(metadata);
}

constexpr const char* kLatestRow =
    " WHERE investigation_id = ? AND is_latest_investigation = 1 ORDER BY created_at DESC, id DESC LIMIT 1";

//! The text items of `holder`["images"], when `holder` is an object with such a list.
void collect_images(const OrderedJson& holder, std::vector<std::string>& found) {
  if (!holder.is_object()) return;
  const auto images = holder.find("images");
  if (images == holder.end() || !images->is_array()) return;
  for (const auto& item : *images) {
    if (item.is_string()) found.push_back(item.get<std::string>());
  }
}

//! A column's value as a record holds it.
OrderedJson column_value(const sqlite::Statement& row, int column) {
  switch (row.column_type(column)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return row.integer(column);
    case SQLITE_FLOAT: return row.real(column);
    default: return row.text(column);
  }
}

//! A text column cut to `limit` bytes on a character boundary, null when NULL.
OrderedJson bounded_column(const sqlite::Statement& row, int column, size_t limit) {
  if (row.is_null(column)) return nullptr;
  const std::string_view text = row.text_view(column);
  return std::string(text.substr(0, utf8_head_length(text, limit)));
}

//! The id of the latest turn of `investigation_id`, from
//! idx_explorer_chats_turns alone.
std::optional<int64_t> latest_turn_id(sqlite::Connection& db, const std::string& investigation_id) {
  auto latest = db.prepare(
      "SELECT id FROM explorer_chats INDEXED BY idx_explorer_chats_turns WHERE investigation_id = ? AND "
      "is_latest_investigation = 1 ORDER BY created_at DESC, id DESC LIMIT 1");
  latest.bind(1, investigation_id);
  if (!latest.step()) return std::nullopt;
  return latest.integer(0);
}

//! A statement of `columns` of the latest turn of `investigation_id` (none
//! when it has no turn). The turn is found in idx_explorer_chats_turns, then
//! read by its id: ordering the rows themselves would copy each one, its
//! conversation of megabytes too, into a sorter first.
std::optional<sqlite::Statement> latest_turn(sqlite::Connection& db, const std::string& investigation_id,
                                             const std::string& columns) {
  const std::optional<int64_t> id = latest_turn_id(db, investigation_id);
  if (!id) return std::nullopt;
  auto row = db.prepare("SELECT " + columns + " FROM explorer_chats WHERE id = ?");
  row.bind(1, *id);
  if (!row.step()) return std::nullopt;
  return row;
}

// The columns that follow a turn's conversation in its row are read from
// idx_explorer_chats_turns and idx_explorer_chats_listing, and the heads and
// preview from the turn's summary: no read of the history or of a reopen
// touches a stored conversation.
constexpr const char* kTurnsIndex = " INDEXED BY idx_explorer_chats_turns";

//! The columns before the conversation of turn `id`: investigation_id,
//! user_message, metadata (none when the row is gone).
struct TurnHead {
  std::string investigation_id;
  OrderedJson user_message;
  std::optional<std::string> metadata;
};
std::optional<TurnHead> turn_head(sqlite::Connection& db, int64_t id) {
  auto row = db.prepare("SELECT investigation_id, user_message, metadata FROM explorer_chats WHERE id = ?");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  return TurnHead{row.text(0), column_value(row, 1), row.optional_text(2)};
}

//! What a new turn takes over from the previous one, turn `record_id`.
struct InheritedTurn {
  int64_t record_id = 0;
  std::optional<std::string> metadata;
  //! Whether the stored conversation is copied as it lies: the turn's
  //! summary is up to date and holds messages, so the text is a readable,
  //! non-empty conversation, and the summary is the new turn's as well.
  bool copied = false;
  std::size_t message_count = 0;
  //! The stored text, when copied.
  std::string text;
  //! Otherwise, the conversation read from the text (null: none stored).
  OrderedJson conversation;
};

//! `text`, a stored conversation (a non-empty JSON array, plain or in the
//! form that refers to kept results), with `items` (JSON texts of values,
//! joined by commas) added at the end of its list, in place; false, changing
//! nothing, when the text does not end as such an array does.
bool append_items(std::string& text, std::string_view items) {
  const std::string_view list = stored_message_list(text);
  const std::size_t from = static_cast<std::size_t>(list.data() - text.data());
  const std::size_t last = list.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || list[last] != ']') return false;
  const std::size_t before = list.find_last_not_of(" \t\r\n", last == 0 ? 0 : last - 1);
  if (before == std::string::npos || before >= last || list[before] == '[') return false;
  // What follows the list (the end of the form around it) follows it again.
  const std::string after = text.substr(from + list.size());
  text.resize(from + last);
  text += ',';
  text += items;
  text += ']';
  text += after;
  return true;
}

//! The JSON texts of `messages` (a list, or null for none) joined by commas.
std::string joined_items(const OrderedJson& messages) {
  std::string items;
  if (!messages.is_array()) return items;
  for (const auto& message : messages) {
    if (!items.empty()) items += ',';
    items += stored_json_text(message);
  }
  return items;
}

std::optional<InheritedTurn> inherited_turn(sqlite::Connection& db, int64_t record_id, std::string_view appended) {
  InheritedTurn inherited;
  inherited.record_id = record_id;
  {
    // The metadata lies before the conversation in the row: reading it reads
    // none of the conversation.
    auto row = db.prepare("SELECT metadata FROM explorer_chats WHERE id = ?");
    row.bind(1, record_id);
    if (!row.step()) return std::nullopt;
    inherited.metadata = row.optional_text(0);
  }
  {
    auto summary = db.prepare(
        "SELECT CASE WHEN json_valid(heads) THEN json_array_length(heads) END "
        "FROM explorer_chat_summaries WHERE record_id = ? AND heads IS NOT NULL");
    summary.bind(1, record_id);
    if (summary.step() && !summary.is_null(0) && summary.integer(0) > 0) {
      inherited.message_count = static_cast<std::size_t>(summary.integer(0));
      inherited.copied = true;
    }
  }
  if (inherited.copied) {
    // Read straight from the database's pages into a string of its exact
    // size: a SELECT of the column (and more so an INSERT ... SELECT) would
    // copy it within SQLite several times over.
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.handle(), "main", "explorer_chats", "full_conversation", record_id, 0, &blob) ==
        SQLITE_OK) {
      const int bytes = sqlite3_blob_bytes(blob);
      // Room for the appended messages too: the text is not copied to grow.
      if (!appended.empty()) inherited.text.reserve(static_cast<std::size_t>(std::max(bytes, 0)) + appended.size() + 3);
      inherited.text.resize(static_cast<std::size_t>(std::max(bytes, 0)));
      if (bytes <= 0 || sqlite3_blob_read(blob, inherited.text.data(), bytes, 0) != SQLITE_OK ||
          (!appended.empty() && !append_items(inherited.text, appended))) {
        inherited.copied = false;
        std::string().swap(inherited.text);
      }
    } else {
      inherited.copied = false;
    }
    sqlite3_blob_close(blob);
    if (inherited.copied) return inherited;
  }
  // An empty, unreadable or unsummarized conversation is read as before.
  auto row = db.prepare("SELECT full_conversation FROM explorer_chats WHERE id = ?");
  row.bind(1, record_id);
  if (row.step()) {
    if (auto text = column_text(row, 0); text && !text->empty()) {
      inherited.conversation = parse_stored(text, OrderedJson::value_t::array, stored_output_reader(db));
    }
  }
  return inherited;
}

}  // namespace

OrderedJson DeletedInvestigation::to_json() const {
  OrderedJson result = OrderedJson::object();
  result["success"] = success;
  result["deleted_count"] = deleted_count;
  result["image_paths"] = image_paths;
  return result;
}

std::pair<std::string, int64_t> InvestigationDB::create_investigation(const NewTurn& turn) {
  sqlite::Connection& db = connection();
  const bool is_new = !turn.investigation_id || turn.investigation_id->empty();
  const std::string investigation_id = is_new ? new_uuid_text() : *turn.investigation_id;

  // The previous turn's summary is brought up to date first (its own
  // transaction): the new turn is made from it.
  if (!is_new) {
    if (const std::optional<int64_t> previous = latest_turn_id(db, investigation_id)) {
      (void)summaries::read_summary(db, *previous, /*with_heads=*/false);
    }
  }

  // One transaction: a concurrent create for the same id waits for the write
  // lock, so it sees this turn and there is never more than one latest row.
  const bool appends = turn.appended.is_array() && !turn.appended.empty();
  const std::string appended_items = appends ? joined_items(turn.appended) : std::string();
  sqlite::ImmediateTransaction transaction(db);
  OrderedJson inherited_metadata = OrderedJson::object();
  std::optional<InheritedTurn> inherited;
  if (!is_new) {
    const std::optional<int64_t> previous = latest_turn_id(db, investigation_id);
    // The previous turns stop being the latest before their conversation is
    // read: SQLite rewrites a row whole, its conversation read into memory
    // and made into a new record, and that is not done beside a copy of it.
    db.prepare("UPDATE explorer_chats SET is_latest_investigation = 0 "
               "WHERE investigation_id = ? AND is_latest_investigation = 1")
        .bind(1, investigation_id)
        .run();
    log_.info(fmt::format("✅ Set is_latest_investigation=False for previous rows in investigation {}",
                          investigation_id));
    if (previous) {
      inherited = inherited_turn(db, *previous, appended_items);
      if (inherited && inherited->copied) {
        log_.info(fmt::format("📜 Inheriting {} messages from previous row", inherited->message_count));
      } else if (inherited && inherited->conversation.is_array()) {
        log_.info(fmt::format("📜 Inheriting {} messages from previous row", inherited->conversation.size()));
      }
      if (inherited) inherited_metadata = parse_stored(inherited->metadata, OrderedJson::value_t::object);
    }
  }

  const OrderedJson metadata = merged(std::move(inherited_metadata), turn.metadata);
  const std::string now = utc_now_text();
  const bool copied = inherited && inherited->copied;
  // A conversation the previous turn's summary vouches for is copied as it
  // is stored; any other is written from what was read of it.
  OrderedJson conversation = OrderedJson::array();
  if (inherited && !copied && inherited->conversation.is_array()) conversation = std::move(inherited->conversation);
  if (appends && !copied) {
    for (const auto& message : turn.appended) conversation.push_back(message);
  }
  const std::string conversation_text =
      copied ? std::string() : stored_conversation_text(db, investigation_id, conversation);
  auto insert = db.prepare(
      "INSERT INTO explorer_chats (investigation_id, user_message, metadata, full_conversation, created_at, "
      "updated_at, investigation_status, is_latest_investigation, session_type, user_email, account_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)");
  insert.bind(1, investigation_id)
      .bind(2, turn.user_message)
      .bind_or_null(3, metadata_column(metadata))
      .bind_in_place(4, copied ? std::string_view(inherited->text) : std::string_view(conversation_text))
      .bind(5, now)
      .bind(6, now)
      .bind(7, appends ? investigation_status::kInProgress : investigation_status::kCreated)
      .bind(8, turn.session_type)
      .bind_or_null(9, turn.user_email)
      .bind_or_null(10, turn.account_id)
      .run();
  const int64_t record_id = db.last_insert_rowid();
  if (copied && appends) {
    // The previous conversation's heads, and the appended messages': the
    // heads form holds what the preview is made of too.
    OrderedJson heads = OrderedJson::array();
    {
      auto summary = db.prepare("SELECT heads FROM explorer_chat_summaries WHERE record_id = ?");
      summary.bind(1, inherited->record_id);
      if (summary.step()) heads = parse_stored(column_text(summary, 0), OrderedJson::value_t::array);
    }
    for (auto& head : summaries::conversation_heads(turn.appended)) heads.push_back(std::move(head));
    summaries::store_summary(db, record_id, metadata, heads);
  } else if (copied) {
    // The same conversation has the same preview and heads.
    db.prepare("INSERT INTO explorer_chat_summaries (record_id, listing_metadata, preview, heads) "
               "SELECT ?, ?, preview, heads FROM explorer_chat_summaries WHERE record_id = ? "
               "ON CONFLICT(record_id) DO UPDATE SET listing_metadata = excluded.listing_metadata, "
               "preview = excluded.preview, heads = excluded.heads")
        .bind(1, record_id)
        .bind(2, to_text(summaries::listing_metadata(metadata)))
        .bind(3, inherited->record_id)
        .run();
  } else {
    summaries::store_summary(db, record_id, metadata, conversation);
  }
  if (appends) start_run_record(db, record_id, now);
  transaction.commit();
  if (copied && turn.inherited_text != nullptr) *turn.inherited_text = std::move(inherited->text);
  const std::size_t count =
      copied ? inherited->message_count : conversation.size() - (appends ? turn.appended.size() : 0);
  log_.info(fmt::format("✅ Created investigation {} (record_id: {}, inherited {} messages)", investigation_id,
                        record_id, count));
  return {investigation_id, record_id};
}

std::pair<std::string, int64_t> InvestigationDB::resume_investigation(const std::string& investigation_id,
                                                                      const OrderedJson& metadata,
                                                                      const std::string& session_type) {
  sqlite::Connection& db = connection();
  // The read ends (its statement is finalized) before the write: a statement
  // still open would pin an old snapshot and turn a concurrent write into an
  // immediate "database is locked".
  std::optional<int64_t> found_record;
  std::optional<std::string> stored_text;
  // The read and the write of the metadata are one transaction (see
  // update_investigation_metadata).
  std::optional<sqlite::ImmediateTransaction> transaction(std::in_place, db);
  {
    auto latest = db.prepare(std::string("SELECT id, metadata FROM explorer_chats") + kLatestRow);
    latest.bind(1, investigation_id);
    if (latest.step()) {
      found_record = latest.integer(0);
      stored_text = latest.optional_text(1);
    }
  }
  if (!found_record) {
    transaction.reset();
    log_.warning(
        fmt::format("⚠️ No existing record found for investigation {}, falling back to create", investigation_id));
    NewTurn turn;
    turn.investigation_id = investigation_id;
    turn.metadata = metadata;
    turn.session_type = session_type;
    return create_investigation(turn);
  }
  const int64_t record_id = *found_record;
  const OrderedJson stored = merged(parse_stored(stored_text, OrderedJson::value_t::object), metadata);
  db.prepare("UPDATE explorer_chats SET metadata = ?, investigation_status = ?, updated_at = ?, session_type = ? "
             "WHERE id = ?")
      .bind_or_null(1, metadata_column(stored))
      .bind(2, investigation_status::kInProgress)
      .bind(3, utc_now_text())
      .bind(4, session_type)
      .bind(5, record_id)
      .run();
  summaries::store_listing_metadata(db, record_id, stored);
  transaction->commit();
  log_.info(fmt::format(
      "🔄 [RESUME] Resumed investigation {} (record_id: {}) - updated existing record, did NOT create new row",
      investigation_id, record_id));
  return {investigation_id, record_id};
}

OrderedJson InvestigationDB::get_investigation(const std::string& investigation_id, ToolResults results) {
  sqlite::Connection& db = connection();
  if (results == ToolResults::whole) {
    auto latest = latest_turn(db, investigation_id, "*");
    if (!latest) return nullptr;
    return read_record(db, *latest);
  }
  // The record as a reopen shows it, in the table's column order.
  static constexpr const char* kTail[] = {"created_at", "updated_at", "investigation_status", "is_latest_investigation",
                                          "session_type", "user_email", "account_id"};
  int64_t id = 0;
  OrderedJson tail = OrderedJson::array();
  {
    auto latest = db.prepare(std::string("SELECT id, created_at, updated_at, investigation_status, "
                                         "is_latest_investigation, session_type, user_email, account_id "
                                         "FROM explorer_chats") +
                             kTurnsIndex + " WHERE investigation_id = ? AND is_latest_investigation = 1 " +
                             "ORDER BY created_at DESC, id DESC LIMIT 1");
    latest.bind(1, investigation_id);
    if (!latest.step()) return nullptr;
    id = latest.integer(0);
    for (int column = 1; column <= 7; ++column) tail.push_back(column_value(latest, column));
  }
  const std::optional<TurnHead> head = turn_head(db, id);
  const std::optional<summaries::Summary> summary = summaries::read_summary(db, id);
  if (!head || !summary) return nullptr;
  OrderedJson record = OrderedJson::object();
  record["id"] = id;
  record["investigation_id"] = head->investigation_id;
  record["user_message"] = head->user_message;
  record["metadata"] = parse_stored(head->metadata, OrderedJson::value_t::object);
  record["full_conversation"] = parse_stored(summary->heads, OrderedJson::value_t::array);
  for (std::size_t column = 0; column < tail.size(); ++column) record[kTail[column]] = tail[column];
  return record;
}

OrderedJson InvestigationDB::turn_conversation(int64_t record_id) {
  sqlite::Connection& db = connection();
  auto row = db.prepare("SELECT full_conversation FROM explorer_chats WHERE id = ?");
  row.bind(1, record_id);
  if (!row.step()) return OrderedJson::array();
  return parse_stored(column_text(row, 0), OrderedJson::value_t::array, stored_output_reader(db));
}

OrderedJson InvestigationDB::latest_tool_message(const std::string& investigation_id, const std::string& tool_call_id) {
  sqlite::Connection& db = connection();
  auto latest = latest_turn(db, investigation_id, "full_conversation");
  if (!latest) return nullptr;
  using Event = OrderedJson::parse_event_t;
  OrderedJson found;
  try {
    // Each message is let go as soon as it closes; the one asked for is
    // moved out whole (a later one answering the same call replaces it).
    (void)parse_json_bounded<OrderedJson>(stored_message_list(latest->text_view(0)), [&](int depth, Event event, OrderedJson& value) {
      if (depth != 1 || event != Event::object_end) return;
      const auto role = value.find("role");
      const auto id = value.find("tool_call_id");
      if (role != value.end() && *role == "tool" && id != value.end() && id->is_string() &&
          id->get_ref<const std::string&>() == tool_call_id) {
        found = std::move(value);
      }
      value = nullptr;
    });
  } catch (const OrderedJson::exception&) {
    return nullptr;  // unreadable stored text holds no message
  } catch (const JsonTooDeep&) {
    return nullptr;
  }
  // A kept result is read in the reference's place.
  if (found.is_object()) {
    if (const auto content = found.find("content"); content != found.end()) {
      if (const std::optional<int64_t> kept_id = stored_output_reference(*content)) {
        std::optional<std::string> kept = stored_output_reader(db)(*kept_id);
        *content = kept ? std::move(*kept) : std::string(kMissingOutputNote);
      }
    }
  }
  return found;
}

std::optional<std::string> InvestigationDB::kept_tool_output(int64_t record_id, const std::string& investigation_id,
                                                             const std::string& tool_call_id) {
  sqlite::Connection& db = connection();
  std::optional<int64_t> kept_with_run;
  {
    auto row = db.prepare("SELECT id FROM explorer_chat_progress_calls WHERE record_id = ? AND tool_call_id = ? AND "
                          "content IS NOT NULL");
    row.bind(1, record_id).bind(2, tool_call_id);
    if (row.step()) kept_with_run = row.integer(0);
  }
  // A checkpoint may move it to the turn's conversation in between: it is
  // then read from there.
  if (kept_with_run) {
    if (auto text = db.read_whole("explorer_chat_progress_calls", "content", *kept_with_run)) return text;
  }
  OrderedJson message = latest_tool_message(investigation_id, tool_call_id);
  if (!message.is_object()) return std::nullopt;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return std::nullopt;
  return std::move(content->get_ref<std::string&>());
}

OrderedJson InvestigationDB::get_investigation_conversation(const std::string& investigation_id, ToolResults results) {
  sqlite::Connection& db = connection();
  OrderedJson records = OrderedJson::array();
  if (results == ToolResults::whole) {
    auto rows = db.prepare(
        "SELECT id, full_conversation, created_at, investigation_id, metadata, investigation_status, user_message "
        "FROM explorer_chats WHERE investigation_id = ? ORDER BY created_at ASC, id ASC");
    rows.bind(1, investigation_id);
    while (rows.step()) records.push_back(read_record(db, rows));
    return records;
  }
  struct Turn {
    int64_t id;
    OrderedJson created_at;
    OrderedJson status;
  };
  std::vector<Turn> turns;
  {
    auto rows = db.prepare(std::string("SELECT id, created_at, investigation_status FROM explorer_chats") + kTurnsIndex +
                           " WHERE investigation_id = ? ORDER BY created_at ASC, id ASC");
    rows.bind(1, investigation_id);
    while (rows.step()) turns.push_back({rows.integer(0), column_value(rows, 1), column_value(rows, 2)});
  }
  for (const Turn& turn : turns) {
    const std::optional<TurnHead> head = turn_head(db, turn.id);
    const std::optional<summaries::Summary> summary = summaries::read_summary(db, turn.id);
    if (!head || !summary) continue;
    OrderedJson record = OrderedJson::object();
    record["id"] = turn.id;
    record["full_conversation"] = parse_stored(summary->heads, OrderedJson::value_t::array);
    record["created_at"] = turn.created_at;
    record["investigation_id"] = head->investigation_id;
    record["metadata"] = parse_stored(head->metadata, OrderedJson::value_t::object);
    record["investigation_status"] = turn.status;
    record["user_message"] = head->user_message;
    records.push_back(std::move(record));
  }
  return records;
}

OrderedJson InvestigationDB::get_investigation_history(std::optional<int64_t> account_id, int64_t limit, int64_t offset) {
  sqlite::Connection& db = connection();
  // The page is read from idx_explorer_chats_listing alone, newest turn
  // first; ties on created_at go by record id. Each entry's texts then come
  // from its turn's summary.
  std::string sql =
      "SELECT id, investigation_id, created_at, updated_at, investigation_status FROM explorer_chats "
      "INDEXED BY idx_explorer_chats_listing WHERE is_latest_investigation = 1";
  if (account_id) sql += " AND account_id = ?";
  sql += " ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?";
  struct Listed {
    int64_t id;
    std::string investigation_id;
    OrderedJson created_at;
    OrderedJson updated_at;
    OrderedJson status;
  };
  std::vector<Listed> listed;
  {
    auto rows = db.prepare(sql);
    int index = 1;
    if (account_id) rows.bind(index++, *account_id);
    rows.bind(index++, std::clamp<int64_t>(limit, 1, kMaxHistoryPage));
    rows.bind(index, std::max<int64_t>(offset, 0));
    while (rows.step()) {
      listed.push_back({rows.integer(0), rows.text(1), bounded_column(rows, 2, kHistoryIdBytes),
                        bounded_column(rows, 3, kHistoryIdBytes), bounded_column(rows, 4, kHistoryIdBytes)});
    }
  }
  OrderedJson entries = OrderedJson::array();
  for (Listed& item : listed) {
    OrderedJson user_message;
    {
      auto row = db.prepare("SELECT substr(user_message, 1, ?) FROM explorer_chats WHERE id = ?");
      row.bind(1, static_cast<int64_t>(kHistoryTextBytes));
      row.bind(2, item.id);
      if (!row.step()) continue;
      user_message = bounded_column(row, 0, kHistoryTextBytes);
    }
    std::optional<summaries::Summary> summary = summaries::read_summary(db, item.id, /*with_heads=*/false);
    if (!summary) continue;
    OrderedJson entry = OrderedJson::object();
    // The id is the key the entry opens by: whole, as the system wrote it.
    entry["investigation_id"] = std::move(item.investigation_id);
    entry["user_message"] = std::move(user_message);
    entry["metadata"] = std::move(summary->listing_metadata);
    entry["created_at"] = std::move(item.created_at);
    entry["updated_at"] = std::move(item.updated_at);
    entry["investigation_status"] = std::move(item.status);
    entry["preview"] = std::move(summary->preview);
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool InvestigationDB::save_investigation_conversation(const std::string& investigation_id, const OrderedJson& conversation,
                                                      const OrderedJson& metadata, const std::string& investigation_status,
                                                      std::optional<int64_t> record_id,
                                                      const WhileWritten& while_written) {
  sqlite::Connection& db = connection();
  // One transaction from the read of the stored metadata to the summary: two
  // saves of one turn never interleave, so the summary is always the last
  // save's.
  sqlite::ImmediateTransaction transaction(db);
  std::optional<std::string> stored_text;
  // The investigation the row belongs to keeps its long results.
  std::string owner = investigation_id;
  bool found = false;
  if (record_id) {
    auto row = db.prepare("SELECT metadata, investigation_id FROM explorer_chats WHERE id = ?");
    row.bind(1, *record_id);
    if (row.step()) {
      found = true;
      stored_text = row.optional_text(0);
      owner = row.text(1);
    }
  } else {
    auto row = db.prepare(std::string("SELECT id, metadata FROM explorer_chats") + kLatestRow);
    row.bind(1, investigation_id);
    if (row.step()) {
      found = true;
      record_id = row.integer(0);
      stored_text = row.optional_text(1);
    }
  }
  if (!found) {
    // Nothing is stored for a turn that is not there, its long results
    // neither: they would be kept until its investigation is deleted.
    log_.warning(fmt::format("⚠️ [DB] No turn to save for investigation {}{}", investigation_id,
                             record_id ? fmt::format(" (record_id: {})", *record_id) : std::string()));
    return false;
  }

  const OrderedJson given = metadata.is_object() ? metadata : OrderedJson::object();
  OrderedJson final_metadata = given;
  if (stored_text && !stored_text->empty()) {
    try {
      const OrderedJson stored = parse_json_bounded<OrderedJson>(*stored_text);
      if (!stored.is_object()) throw std::runtime_error("stored metadata is not an object");
      log_.info("💾 [DB] save_investigation_conversation: existing metadata present");
      log_.info(fmt::format("💾 [DB] Existing pending counts before merge: pending_tool_calls={}, "
                            "pending_tool_executions={}",
                            list_size(stored, kPendingKeys[0]), list_size(stored, kPendingKeys[1])));
      OrderedJson result = stored;
      for (const auto& [key, value] : given.items()) {
        if (key != kPendingKeys[0] && key != kPendingKeys[1]) result[key] = value;
      }
      // The pending lists are authoritative: whoever saves states them whole.
      for (const char* key : kPendingKeys) {
        if (const auto found = given.find(key); found != given.end()) {
          result[key] = *found;
          const std::string count = found->is_array() ? std::to_string(found->size()) : "non-list";
          log_.info(fmt::format("💾 [DB] Overwriting authoritative key '{}' with {} item(s)", key, count));
        } else {
          if (stored.contains(key)) {
            log_.info(fmt::format(
                "💾 [DB] Clearing authoritative key '{}' (no value provided by agent, defaulting to empty list)", key));
          }
          result[key] = OrderedJson::array();
        }
      }
      log_.info(fmt::format("💾 [DB] Merged pending counts after merge: pending_tool_calls={}, "
                            "pending_tool_executions={}",
                            list_size(result, kPendingKeys[0]), list_size(result, kPendingKeys[1])));
      final_metadata = std::move(result);
    } catch (const std::exception& error) {
      log_.warning(fmt::format("⚠️ [DB] Failed to merge metadata in save_investigation_conversation: {}", error.what()));
      final_metadata = given;
    }
  }

  int64_t changed = 0;
  // The conversation's text is written once, from where it lies.
  write_lending(db, owner, conversation, while_written, [&](const std::string& conversation_text) {
    db.prepare("UPDATE explorer_chats SET full_conversation = ?, metadata = ?, investigation_status = ?, "
               "updated_at = ? WHERE id = ?")
        .bind_in_place(1, conversation_text)
        .bind(2, to_text(final_metadata))
        .bind(3, investigation_status)
        .bind(4, utc_now_text())
        .bind(5, *record_id)
        .run();
    changed = db.changes();
  });
  if (changed > 0) {
    summaries::store_summary(db, *record_id, final_metadata, conversation);
    // The save states the turn whole: the record of the run in progress ends.
    db.prepare("DELETE FROM explorer_chat_progress WHERE record_id = ?").bind(1, *record_id).run();
  }
  transaction.commit();
  log_.info(fmt::format("✅ Updated investigation {} conversation ({} messages)", investigation_id,
                        conversation.is_array() ? conversation.size() : 0));
  return changed > 0;
}

bool InvestigationDB::update_investigation_metadata(const std::string& investigation_id, const OrderedJson& metadata) {
  log_.info(fmt::format("💾 [DB] update_investigation_metadata called for investigation_id: {}", investigation_id));
  sqlite::Connection& db = connection();
  // The merge reads and writes in one transaction: a concurrent write of the
  // metadata is never lost between them, nor its summary stored over this one.
  sqlite::ImmediateTransaction transaction(db);
  std::optional<int64_t> latest_id;
  OrderedJson stored = OrderedJson::object();
  {
    auto latest = db.prepare(std::string("SELECT id, metadata FROM explorer_chats") + kLatestRow);
    latest.bind(1, investigation_id);
    if (latest.step()) {
      latest_id = latest.integer(0);
      stored = parse_stored(latest.optional_text(1), OrderedJson::value_t::object);
    }
  }
  OrderedJson final_metadata = metadata;
  if (!stored.empty()) {
    final_metadata = merged(stored, metadata);
    std::vector<std::string> stored_keys;
    std::vector<std::string> final_keys;
    for (const auto& [key, value] : stored.items()) stored_keys.push_back(key);
    for (const auto& [key, value] : final_metadata.items()) final_keys.push_back(key);
    log_.info(fmt::format("💾 [DB] Existing metadata keys: {}", describe_names(stored_keys)));
    log_.info(fmt::format("💾 [DB] Final metadata keys: {}, pending_tool_calls={}", describe_names(final_keys),
                          list_size(final_metadata, kPendingKeys[0])));
  } else {
    log_.info("💾 [DB] No existing metadata, using new metadata");
  }
  db.prepare("UPDATE explorer_chats SET metadata = ?, updated_at = ? "
             "WHERE investigation_id = ? AND is_latest_investigation = 1")
      .bind(1, to_text(final_metadata))
      .bind(2, utc_now_text())
      .bind(3, investigation_id)
      .run();
  const int64_t changed = db.changes();
  if (changed > 0 && latest_id) summaries::store_listing_metadata(db, *latest_id, final_metadata);
  transaction.commit();
  log_.info(fmt::format("✅ [DB] Updated {} row(s) for investigation_id: {}", changed, investigation_id));
  return changed > 0;
}

DeletedInvestigation InvestigationDB::delete_investigation(const std::string& investigation_id) {
  DeletedInvestigation outcome;
  std::vector<std::string> collected;
  try {
    auto rows =
        connection().prepare("SELECT full_conversation, metadata FROM explorer_chats WHERE investigation_id = ?");
    rows.bind(1, investigation_id);
    while (rows.step()) {
      collect_images(parse_stored(rows.optional_text(1), OrderedJson::value_t::object), collected);
      for (const auto& message : parse_stored(column_text(rows, 0), OrderedJson::value_t::array)) {
        if (message.is_object()) {
          if (const auto inner = message.find("metadata"); inner != message.end()) collect_images(*inner, collected);
        }
      }
    }
  } catch (const std::exception& error) {
    log_.warning(fmt::format("⚠️ Failed to extract image paths before deletion: {}", error.what()));
  }
  // Only files inside the data directory's image folder are reported: the
  // caller removes what it gets, so nothing else may reach it.
  const std::filesystem::path data_dir = std::filesystem::absolute(db_path_).parent_path();
  std::set<std::string> seen;
  for (auto& path : collected) {
    if (path.empty() || !morvane::confine_image_path(data_dir, path).ok()) continue;
    if (seen.insert(path).second) outcome.image_paths.push_back(std::move(path));
  }

  sqlite::Connection db(db_path_, kDeleteBusyTimeoutMs);
  try {
    sqlite::ImmediateTransaction transaction(db);
    auto remove = db.prepare("DELETE FROM explorer_chats WHERE investigation_id = ?");
    remove.bind(1, investigation_id).run();
    outcome.deleted_count = db.changes();
    transaction.commit();
  } catch (const sqlite::SqliteError& error) {
    std::string lowered = error.what();
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered.find("database is locked") != std::string::npos) {
      log_.error("❌ Database is locked. Please close any database browser tools and try again.");
    }
    throw;  // the transaction has rolled back
  }
  log_.info(fmt::format("✅ Deleted {} records for investigation {}", outcome.deleted_count, investigation_id));
  outcome.success = outcome.deleted_count > 0;
  return outcome;
}

}  // namespace morvane::worker
