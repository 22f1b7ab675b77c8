/*
 * The investigation store's request methods: each reads its parameters with ParamsReader, fails
 * with MethodFailure when an id is missing or a parameter has the wrong type, reaches the store
 * through get_db on the application data directory, calls one InvestigationDB method and shapes
 * its answer as JSON. The reads ask for bounded tool results, so a long result arrives as its
 * head. Nothing here catches the store's sqlite::SqliteError; it passes to the caller.
 */
#include "worker/investigation_db/investigation_methods.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/data_dir.h"
#include "common/json.h"
#include "worker/method_failure.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"
#include "worker/params_reader.h"

namespace morvane::worker {

namespace {

constexpr const char* kMissingId = "Missing 'investigation_id' parameter";
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 500;

// The data directory is resolved on every call, though get_db uses it only when it first makes the
// store. A failure to resolve throws even when the store already exists.
InvestigationDB& store(WorkerContext& context) {
  auto data_dir = resolve_app_data_dir();
  if (!data_dir) throw MethodFailure("Failed to get app data dir: " + data_dir.error());
  return get_db(context, *data_dir);
}

//! An object member, or null when absent or null; anything else fails.
OrderedJson optional_object(const ParamsReader& reader, std::string_view name) {
  // An absent key and an explicit null both give null. A text, number or list fails, and the
  // message names the type it got.
  OrderedJson value = reader.value(name, nullptr);
  if (!value.is_null() && !value.is_object()) {
    throw MethodFailure(fmt::format("Invalid '{}' parameter: expected an object, got {}", name,
                                    morvane::json_type_phrase(value)));
  }
  return value;
}

}  // namespace

OrderedJson create_investigation_method(WorkerContext& context, const OrderedJson& params) {
  const ParamsReader reader(params);
  NewTurn turn;
  turn.investigation_id = reader.text("investigation_id", std::nullopt);
  turn.user_message = reader.text("user_message", "").value_or("");
  turn.metadata = optional_object(reader, "metadata");
  turn.session_type = reader.text("session_type", "ui_trigger").value_or("ui_trigger");
  turn.user_email = reader.text("user_email", std::nullopt);
  // Only a present key sets account_id. An absent key leaves it none rather than 0.
  if (params.contains("account_id")) turn.account_id = reader.integer("account_id", 0);
  // The record id is dropped. The answer carries the investigation id, which is a new UUID when
  // none or an empty one was given.
  auto [investigation_id, record_id] = store(context).create_investigation(turn);
  OrderedJson result = OrderedJson::object();
  result["investigation_id"] = investigation_id;
  result["success"] = true;
  return result;
}

OrderedJson get_investigation_method(WorkerContext& context, const OrderedJson& params) {
  const std::string investigation_id = ParamsReader(params).required_text("investigation_id", kMissingId);
  // Long tool results come back as their heads: the interface fetches a
  // whole one (get_tool_output) when the user opens it.
  OrderedJson record = store(context).get_investigation(investigation_id, ToolResults::bounded);
  // A missing investigation is only logged. The caller gets null, not a failure.
  if (record.is_null()) context.log.warning(fmt::format("⚠️ Investigation {} not found", investigation_id));
  return record;
}

OrderedJson get_investigation_conversation_method(WorkerContext& context, const OrderedJson& params) {
  const std::string investigation_id = ParamsReader(params).required_text("investigation_id", kMissingId);
  OrderedJson records = store(context).get_investigation_conversation(investigation_id, ToolResults::bounded);
  // An unknown id gives an empty list, which is logged and returned as is.
  if (records.empty()) {
    context.log.warning(fmt::format("⚠️ No conversation found for investigation {}", investigation_id));
  }
  return records;
}

OrderedJson get_investigation_history_method(WorkerContext& context, const OrderedJson& params) {
  const ParamsReader reader(params);
  // A page holds 1 to 500 investigations; the answer says which page it is.
  const int64_t limit = std::clamp<int64_t>(reader.integer("limit", kDefaultPage).value_or(kDefaultPage), 1, kMaxPage);
  const int64_t offset = std::max<int64_t>(reader.integer("offset", 0).value_or(0), 0);
  context.log.info(fmt::format("🔍 Fetching investigation history: limit={}, offset={}", limit, offset));
  InvestigationDB& db = store(context);
  context.log.info("✅ Database instance obtained");
  // The list spans every account: account_id is accepted and not used. Its
  // entries are bounded: what the list shows, never a conversation.
  OrderedJson records = db.get_investigation_history(std::nullopt, limit + 1, offset);
  context.log.info(fmt::format("📊 Retrieved {} investigations from database", records.size()));

  const bool has_more = static_cast<int64_t>(records.size()) > limit;
  OrderedJson investigations = OrderedJson::array();
  for (auto& record : records) {
    // The copy stops at the limit, so the probe row never reaches the answer.
    if (static_cast<int64_t>(investigations.size()) == limit) break;
    investigations.push_back(std::move(record));
  }
  OrderedJson result = OrderedJson::object();
  result["investigations"] = std::move(investigations);
  result["hasMore"] = has_more;
  result["offset"] = offset;
  result["limit"] = limit;
  return result;
}

OrderedJson save_investigation_conversation_method(WorkerContext& context, const OrderedJson& params) {
  const ParamsReader reader(params);
  const std::string investigation_id = reader.required_text("investigation_id", kMissingId);
  // An absent conversation reads as an empty list and is saved as one. Any other non-list value
  // fails.
  const OrderedJson conversation = reader.value("conversation", OrderedJson::array());
  if (!conversation.is_array()) {
    throw MethodFailure(fmt::format("Invalid 'conversation' parameter: expected an array, got {}",
                                    morvane::json_type_phrase(conversation)));
  }
  const OrderedJson metadata = optional_object(reader, "metadata");
  using investigation_status::kInProgress;
  // When the status is omitted it defaults to in_progress, not the store's default of completed.
  const std::string status = reader.text("investigation_status", kInProgress).value_or(kInProgress);
  // success is false when no row changed, for example when the investigation does not exist.
  const bool saved = store(context).save_investigation_conversation(investigation_id, conversation, metadata, status);
  OrderedJson result = OrderedJson::object();
  result["success"] = saved;
  result["investigation_id"] = investigation_id;
  return result;
}

OrderedJson update_investigation_metadata_method(WorkerContext& context, const OrderedJson& params) {
  const ParamsReader reader(params);
  const std::string investigation_id = reader.required_text("investigation_id", kMissingId);
  const OrderedJson metadata = optional_object(reader, "metadata");
  // Null metadata becomes an empty object, so nothing is merged. success then reports only whether
  // the row was touched.
  const bool updated =
      store(context).update_investigation_metadata(investigation_id, metadata.is_null() ? OrderedJson::object() : metadata);
  OrderedJson result = OrderedJson::object();
  result["success"] = updated;
  result["investigation_id"] = investigation_id;
  return result;
}

OrderedJson delete_investigation_method(WorkerContext& context, const OrderedJson& params) {
  const std::string investigation_id = ParamsReader(params).required_text("investigation_id", kMissingId);
  // The report is the store's as is: success, the number of turns removed, and the image paths
  // under image_uploads. Approval rows are kept.
  return store(context).delete_investigation(investigation_id).to_json();
}

}  // namespace morvane::worker
