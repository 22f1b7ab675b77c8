// The asset index in `search_index` of the data directory, its metadata file
// `.morvane_metadata.json`, and the one searcher per committed state.
//
// Thread: every member may be called from any thread. Writes to one index
// are serialised (one writer at a time; a second waits). Searches take the
// current searcher, an immutable view of one committed state, and go on
// using it while a write or rebuild replaces it: a search sees the old set
// or the new one, never none.
//
// A rebuild writes a new index into a sibling directory ("<index>.tmp-…"),
// sets the current one aside ("<index>.old-…") and renames the new one in.
// A process killed on the way leaves those behind; the next process to use
// the store removes them (restoring the set-aside index when the index
// itself is missing). Rebuilds and writes of all processes take the lock
// file "<index>.lock" beside the index, so a leftover is one no process is
// working on.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "worker/json_encoding.h"
#include "worker/search/engine.h"

namespace morvane::worker::search {

inline constexpr const char* kIndexDirName = "search_index";
inline constexpr const char* kMetadataFileName = ".morvane_metadata.json";
inline constexpr const char* kSchemaVersion = "1.0";

//! The current UTC time, ISO-8601 without offset, with microseconds.
std::string utc_now_iso();

class IndexStore {
 public:
  explicit IndexStore(std::filesystem::path index_path);
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  const std::filesystem::path& index_path() const { return path_; }
  bool exists() const;

  //! The searcher of the last committed state; null when there is no index.
  //! Opening it never changes the directory. The error is the engine's text.
  Result<std::shared_ptr<const Searcher>> searcher();

  //! Creates an empty index (clearing an existing one first with `force`)
  //! and its metadata file {created_at, schema_version, document_count 0}.
  Result<void> create_index(bool force);

  //! Deletes the index directory: true when there was one.
  Result<bool> clear_index();

  //! Writes `documents` with one commit, creating the index when missing; a
  //! document replaces the one with the same doc_id. Updates the metadata
  //! file's document_count and last_updated. Answers how many were written.
  Result<WriteOutcome> index_documents(const std::vector<EngineDocument>& documents);

  //! Builds a new index of the documents `produce` makes beside the current
  //! one, with its metadata file (the members of what `indexer_metadata`
  //! answers once they are all made added), and swaps it in; on a failure
  //! the current index stays as it was.
  Result<WriteOutcome> rebuild(const DocumentProducer& produce, const std::function<OrderedJson()>& indexer_metadata);
  Result<WriteOutcome> rebuild(const std::vector<EngineDocument>& documents, const OrderedJson& indexer_metadata);

  //! The metadata file's object; {} when it is missing or unreadable.
  OrderedJson read_metadata() const;
  //! Sets `members` in the metadata file (temp file + rename); failures are
  //! logged and ignored.
  void update_metadata(const OrderedJson& members);

  //! Index statistics: exists, index_path, total_documents, by_platform,
  //! by_doc_type, created_at, last_updated, schema_version, size_bytes,
  //! size_mb.
  OrderedJson stats();

  //! Held for the whole of an indexing run, so runs follow one another.
  std::unique_lock<std::mutex> lock_runs() { return std::unique_lock(run_mutex_); }

 private:
  Result<void> replace_searcher_locked();
  Result<void> create_locked(bool force);
  //! Removes leftovers of killed rebuilds once per store, when no process
  //! holds the lock file; tried again on the next use when one does.
  void tidy_once();
  //! Removes leftovers; the caller holds the lock file.
  void tidy_locked();

  std::filesystem::path path_;
  std::mutex run_mutex_;
  std::mutex write_mutex_;
  //! Taken to open a searcher and to swap directories, so an opening never
  //! falls between the two renames of a rebuild.
  std::mutex open_mutex_;
  std::atomic<std::shared_ptr<const Searcher>> searcher_;
  std::atomic<bool> tidied_{false};
};

//! The process-wide store of the index at `index_path` (one per path).
IndexStore& index_store_at(const std::filesystem::path& index_path);

//! The data directory's index path, resolved from the environment.
Result<std::filesystem::path> default_index_path();

}  // namespace morvane::worker::search
