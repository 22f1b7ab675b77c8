// What the history and a reopen show of a turn, kept beside the turn in
// explorer_chat_summaries: the listing's part of the metadata, the preview
// and the conversation's heads (each long tool result cut to its head). They
// are made when the turn is written, from the values in hand; a part that a
// write elsewhere made out of date (the table's triggers set it NULL) is made
// again from the row the first time it is read. A part made from the row is
// read and written in one immediate transaction: a write of the turn that
// lands meanwhile waits for it, and its own summary comes after, so an older
// reading is never stored over a newer turn and marked up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "worker/investigation_db/sqlite.h"
#include "worker/json_encoding.h"

namespace morvane::worker {
using StoredOutputReader = std::function<std::optional<std::string>(int64_t id)>;
}  // namespace morvane::worker

namespace morvane::worker::summaries {

//! The part of a metadata object that the history shows: the title and the
//! lists it counts, each bounded, with the whole list's length beside a cut
//! one ("alert_ids_total").
OrderedJson listing_metadata(const OrderedJson& metadata);

//! The conversation as a reopen shows it: each tool message whose text
//! content is longer than kToolOutputEventBytes keeps its head and says so
//! (`truncated`, `size`, `note`).
OrderedJson conversation_heads(const OrderedJson& conversation);

//! A stored conversation text read into its heads form, one whole tool
//! result at most held at a time (a kept result read by `read_output`);
//! unreadable text reads as an empty list.
OrderedJson parse_conversation_heads(std::string_view text, const StoredOutputReader& read_output);

//! The text content of the last message from "ai", else of the last
//! message, cut to kHistoryPreviewBytes; null when that content is no text.
OrderedJson preview_of(const OrderedJson& conversation);

//! Writes the whole summary of turn `record_id`.
void store_summary(sqlite::Connection& db, int64_t record_id, const OrderedJson& metadata,
                   const OrderedJson& conversation);

//! Writes the listing's part of the metadata of turn `record_id`, when the
//! turn has a summary.
void store_listing_metadata(sqlite::Connection& db, int64_t record_id, const OrderedJson& metadata);

struct Summary {
  OrderedJson listing_metadata;
  OrderedJson preview;
  std::string heads;  // JSON text of the heads form
};

//! The summary of turn `record_id`, with any outdated part made again from
//! the row (and stored); none when the row is gone. Without `with_heads`
//! the heads are left out (the history needs only the listing's parts).
std::optional<Summary> read_summary(sqlite::Connection& db, int64_t record_id, bool with_heads = true);

//! Makes the summary of turn `record_id` from its row, reading the stored
//! conversation once; the read and the write are one transaction. Called
//! outside any transaction of `db`.
void summarize_row(sqlite::Connection& db, int64_t record_id);

//! Runs `pause` (none: nothing) after a part of a summary was read from its
//! row and before it is written: lets a test land a write of the turn in
//! between, from another connection.
void set_rebuild_pause_for_testing(std::function<void()> pause);

}  // namespace morvane::worker::summaries
