/*
 * Builds and caches a per-chat summary in explorer_chat_summaries: a bounded copy of the listing
 * metadata, a preview from the last AI message, and a "heads" form of the conversation in which
 * long tool outputs keep only their head, full size and a note. summarize_row reads a row of
 * explorer_chats inside an immediate transaction. It parses the stored message list, resolving
 * stored-output references and cutting long tool messages, then upserts the summary. read_summary
 * treats a NULL listing_metadata or heads column as stale, rebuilds what is stale and reads once
 * more. A process-wide hook can run between the read and the write of each rebuild.
 */
#include "worker/investigation_db/investigation_summaries.h"

#include "worker/investigation_db/investigation_db.h"
#include "worker/output_head.h"

namespace morvane::worker::summaries {

namespace {

std::string to_text(const OrderedJson& value) { return stored_json_text(value); }

//! `text` cut to at most `limit` bytes, on a character boundary.
std::string text_head(std::string_view text, size_t limit) {
  return std::string(text.substr(0, utf8_head_length(text, limit)));
}

//! An id of a list the history counts: a text cut to kHistoryIdBytes, a
//! number or flag as it is; anything else stands as null, so that the list
//! keeps its length.
OrderedJson history_id(const OrderedJson& id) {
  if (id.is_string()) return text_head(id.get_ref<const std::string&>(), kHistoryIdBytes);
  if (id.is_number() || id.is_boolean()) return id;
  return nullptr;
}

//! A tool message whose text content is too long to hand back whole keeps
//! its head and says how long the whole is.
void bound_tool_message(OrderedJson& message) {
  if (!message.is_object()) return;
  const auto role = message.find("role");
  if (role == message.end() || *role != "tool") return;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return;
  const std::string& text = content->get_ref<const std::string&>();
  if (text.size() <= kToolOutputEventBytes) return;
  // The size is taken before the content is replaced, because `text` refers to that same string.
  const size_t size = text.size();
  const size_t head = utf8_head_length(text, kToolOutputHeadBytes);
  *content = text.substr(0, head);
  message["truncated"] = true;
  message["size"] = size;
  message["note"] = cut_result_note(size, head);
}

// A function-local static shared by every caller in the process; it is empty until a test sets it,
// so pause_for_testing then does nothing.
std::function<void()>& rebuild_pause() {
  static std::function<void()> pause;
  return pause;
}

void pause_for_testing() {
  // A copy: the pause may set another one (or none) while it runs.
  if (const std::function<void()> pause = rebuild_pause()) pause();
}

// Missing, empty, unparsable or non-object text all give an empty object, so callers can always
// look up keys in the result.
OrderedJson parse_metadata(const std::optional<std::string>& text) {
  if (!text || text->empty()) return OrderedJson::object();
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(*text);
  return parsed.is_object() ? parsed : OrderedJson::object();
}

}  // namespace

// Only a string title and array id lists are carried over; anything else is dropped.
OrderedJson listing_metadata(const OrderedJson& stored) {
  OrderedJson shown = OrderedJson::object();
  if (!stored.is_object()) return shown;
  if (const auto title = stored.find("title"); title != stored.end() && title->is_string()) {
    shown["title"] = text_head(title->get_ref<const std::string&>(), kHistoryTextBytes);
  }
  for (const char* key : {"alert_ids", "service_ids", "runbook_ids", "issue_ids"}) {
    const auto list = stored.find(key);
    if (list == stored.end() || !list->is_array()) continue;
    OrderedJson ids = OrderedJson::array();
    for (const auto& id : *list) {
      // The check comes before the push, so at most kHistoryIdsPerList ids are kept: with that
      // limit at 5 and 8 stored ids, 5 are kept.
      if (ids.size() == kHistoryIdsPerList) break;
      ids.push_back(history_id(id));
    }
    // The total is written only when ids were dropped, as in the 8-of-5 case above, which stores
    // "alert_ids_total": 8.
    if (ids.size() < list->size()) shown[std::string(key) + "_total"] = list->size();
    shown[key] = std::move(ids);
  }
  return shown;
}

// Gives the same result as bound_tool_message, but on a copy, so the caller's conversation stays
// as it was.
OrderedJson conversation_heads(const OrderedJson& conversation) {
  OrderedJson heads = OrderedJson::array();
  if (!conversation.is_array()) return heads;
  for (const OrderedJson& message : conversation) {
    const bool long_tool_result = message.is_object() && message.value("role", OrderedJson()) == "tool" &&
                                  message.contains("content") && message["content"].is_string() &&
                                  message["content"].get_ref<const std::string&>().size() > kToolOutputEventBytes;
    if (!long_tool_result) {
      heads.push_back(message);
      continue;
    }
    // Copied without its content, then given the head.
    OrderedJson cut = OrderedJson::object();
    for (auto member = message.begin(); member != message.end(); ++member) {
      // An empty placeholder is inserted where "content" was, so the ordered object keeps its
      // original key order when the head is put in below.
      cut[member.key()] = member.key() == "content" ? OrderedJson("") : *member;
    }
    const std::string& text = message["content"].get_ref<const std::string&>();
    const size_t head = utf8_head_length(text, kToolOutputHeadBytes);
    cut["content"] = text.substr(0, head);
    cut["truncated"] = true;
    cut["size"] = text.size();
    cut["note"] = cut_result_note(text.size(), head);
    heads.push_back(std::move(cut));
  }
  return heads;
}

OrderedJson parse_conversation_heads(std::string_view stored, const StoredOutputReader& read_output) {
  // An empty message list gives an empty array without parsing.
  const std::string_view text = stored_message_list(stored);
  if (text.empty()) return OrderedJson::array();
  using Event = OrderedJson::parse_event_t;
  try {
    OrderedJson parsed = parse_json_bounded<OrderedJson>(text, [&](int depth, Event event, OrderedJson& value) {
      // Depth 1 means each element of the top-level list, which is each message; nested objects
      // inside a message are left alone.
      if (depth != 1 || event != Event::object_end) return;
      if (value.is_object()) {
        if (const auto content = value.find("content"); content != value.end()) {
          if (const std::optional<int64_t> id = stored_output_reference(*content)) {
            // With no reader, or when the read finds nothing, the reference becomes
            // kMissingOutputNote instead of staying a bare id.
            std::optional<std::string> kept = read_output ? read_output(*id) : std::nullopt;
            *content = kept ? std::move(*kept) : std::string(kMissingOutputNote);
          }
        }
      }
      bound_tool_message(value);
    });
    // A top-level value that is not an array, a parse error or too-deep nesting all end in an
    // empty array.
    if (parsed.is_array()) return parsed;
  } catch (const OrderedJson::exception&) {
  } catch (const JsonTooDeep&) {
  }
  return OrderedJson::array();
}

// Picks the last message whose sender is "ai", or else the last message. For example, in [user,
// ai, tool] the ai message is chosen.
OrderedJson preview_of(const OrderedJson& conversation) {
  if (!conversation.is_array() || conversation.empty()) return nullptr;
  const OrderedJson* chosen = &conversation.back();
  for (auto message = conversation.rbegin(); message != conversation.rend(); ++message) {
    if (message->is_object() && message->value("sender", OrderedJson()) == "ai") {
      chosen = &*message;
      break;
    }
  }
  // If the chosen message has no string content, there is no preview, even if an earlier message
  // has one.
  if (!chosen->is_object()) return nullptr;
  const auto content = chosen->find("content");
  if (content == chosen->end() || !content->is_string()) return nullptr;
  return text_head(content->get_ref<const std::string&>(), kHistoryPreviewBytes);
}

// An upsert, so rebuilding the same record replaces its summary row instead of failing on the key.
void store_summary(sqlite::Connection& db, int64_t record_id, const OrderedJson& metadata,
                   const OrderedJson& conversation) {
  const OrderedJson preview = preview_of(conversation);
  db.prepare("INSERT INTO explorer_chat_summaries (record_id, listing_metadata, preview, heads) VALUES (?, ?, ?, ?) "
             "ON CONFLICT(record_id) DO UPDATE SET listing_metadata = excluded.listing_metadata, "
             "preview = excluded.preview, heads = excluded.heads")
      .bind(1, record_id)
      .bind(2, to_text(listing_metadata(metadata)))
      .bind_or_null(3, preview.is_string() ? std::optional<std::string>(preview.get<std::string>()) : std::nullopt)
      .bind(4, to_text(conversation_heads(conversation)))
      .run();
}

// An UPDATE only, so nothing is written when the record has no summary row yet.
void store_listing_metadata(sqlite::Connection& db, int64_t record_id, const OrderedJson& metadata) {
  db.prepare("UPDATE explorer_chat_summaries SET listing_metadata = ? WHERE record_id = ?")
      .bind(1, to_text(listing_metadata(metadata)))
      .bind(2, record_id)
      .run();
}

void set_rebuild_pause_for_testing(std::function<void()> pause) { rebuild_pause() = std::move(pause); }

void summarize_row(sqlite::Connection& db, int64_t record_id) {
  // The write lock from the read on: a save of this turn waits, and writes
  // its own summary after this one.
  sqlite::ImmediateTransaction transaction(db);
  std::optional<std::string> metadata;
  OrderedJson heads;
  {
    auto row = db.prepare("SELECT metadata, full_conversation FROM explorer_chats WHERE id = ?");
    row.bind(1, record_id);
    // If the chat row is gone, nothing is stored and no commit is made.
    if (!row.step()) return;
    metadata = row.optional_text(0);
    heads = parse_conversation_heads(row.text_view(1), stored_output_reader(db));
  }
  // Runs inside the transaction, after the read and before the write, so a test can try a
  // concurrent save at that point.
  pause_for_testing();
  // The heads form is its own heads form: nothing in it is long any more.
  store_summary(db, record_id, parse_metadata(metadata), heads);
  transaction.commit();
}

// Makes at most two passes: the first rebuilds whatever is stale, and the second only re-reads the
// row.
std::optional<Summary> read_summary(sqlite::Connection& db, int64_t record_id, bool with_heads) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool listing_stale = true;
    bool conversation_stale = true;
    Summary summary;
    {
      // Without the heads, only whether they are up to date is read.
      auto row = db.prepare(with_heads ? "SELECT listing_metadata, preview, heads FROM explorer_chat_summaries "
                                         "WHERE record_id = ?"
                                       : "SELECT listing_metadata, preview, heads IS NULL FROM explorer_chat_summaries "
                                         "WHERE record_id = ?");
      row.bind(1, record_id);
      if (row.step()) {
        if (!row.is_null(0)) {
          listing_stale = false;
          summary.listing_metadata = parse_metadata(row.optional_text(0));
        }
        // Without heads, column 2 is the result of `heads IS NULL`, so 0 means the heads are
        // present.
        if (with_heads ? !row.is_null(2) : row.integer(2) == 0) {
          conversation_stale = false;
          // A NULL preview stays a JSON null rather than an empty string.
          summary.preview = row.is_null(1) ? OrderedJson() : OrderedJson(row.text(1));
          if (with_heads) summary.heads = row.text(2);
        }
      }
    }
    if (!listing_stale && !conversation_stale) return summary;
    // The second pass never rebuilds again, so a summary that stays stale ends in nullopt instead
    // of a loop.
    if (attempt == 1) break;
    // A full rebuild rewrites the listing metadata too, so both stale cases are covered.
    if (conversation_stale) {
      summarize_row(db, record_id);
    } else {
      // Only the metadata changed: the conversation need not be read.
      sqlite::ImmediateTransaction transaction(db);
      OrderedJson metadata;
      {
        auto row = db.prepare("SELECT metadata FROM explorer_chats WHERE id = ?");
        row.bind(1, record_id);
        // If the chat row was removed since the first read, there is nothing to summarize.
        if (!row.step()) return std::nullopt;
        metadata = parse_metadata(row.optional_text(0));
      }
      pause_for_testing();
      store_listing_metadata(db, record_id, metadata);
      transaction.commit();
    }
  }
  return std::nullopt;
}

}  // namespace morvane::worker::summaries
