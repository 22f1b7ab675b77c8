// The full-text engine behind the asset index. Everything of the engine
// library stays in engine_library.cpp (its headers are slow to compile, and
// it is a library of its own, opened on first use: engine_library.h); this
// header speaks UTF-8 text and Result only, and nothing the engine throws
// crosses it. A call when the engine's library cannot be opened fails with
// the reason.
//
// Thread: a Searcher is read-only once opened and may serve any number of
// threads at once. Writing functions must not run concurrently on one
// directory (the index store serialises them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace morvane::worker::search {

//! One document: schema field -> value, in the order written.
using EngineDocument = std::vector<std::pair<std::string, std::string>>;

struct EngineHit {
  double score = 0;
  //! The stored fields of the hit: field -> first stored value.
  std::map<std::string, std::string> fields;
};

struct WriteOutcome {
  int added = 0;
  //! One line per document that could not be written: (doc_id, error).
  std::vector<std::pair<std::string, std::string>> failures;
  //! Documents the index holds after the commit.
  std::int64_t document_count = 0;
};

//! The most terms one fuzzy term expands to in one field.
inline constexpr std::size_t kMaxFuzzyExpansion = 64;

//! A reader and searcher over one committed state of an index directory.
class Searcher {
 public:
  virtual ~Searcher() = default;
  //! Parses `query_text` (default fields: the schema's default search
  //! fields; "term~1" matches terms one insertion, deletion or substitution
  //! away; "*" matches every document) and returns the best `limit` hits,
  //! best first, with the stored values of `fields` only (every stored
  //! field when empty). The error is the parser's or engine's text.
  virtual Result<std::vector<EngineHit>> search(const std::string& query_text, int limit,
                                                const std::vector<std::string>& fields = {}) const = 0;
  virtual std::int64_t document_count() const = 0;
};

//! Opens the committed state of the index in `dir`. Fails when there is
//! none or it cannot be read; never changes the directory.
Result<std::shared_ptr<const Searcher>> open_searcher(const std::filesystem::path& dir);

//! Creates an empty index in `dir` (the directory must exist); an index
//! already there is replaced.
Result<void> create_empty_index(const std::filesystem::path& dir);

//! Writes `documents` into the existing index in `dir` with one writer and
//! one commit. Values that are empty are left out; fields outside the schema
//! are ignored. A text field keeps its first kMaxShownTextBytes for showing
//! and its first kMaxSearchedTextBytes for searching (display_bounds.h). With `replace_by_doc_id`, a document replaces those with its
//! `doc_id` instead of being added beside them.
Result<WriteOutcome> write_documents(const std::filesystem::path& dir, const std::vector<EngineDocument>& documents,
                                     bool replace_by_doc_id);

//! Where a rebuild's documents go, one at a time, as they are made.
//! Thread: `add` may be called from several threads at once; the order of
//! documents that come from different threads is then theirs.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  //! Adds one document; one the engine refuses is noted among the outcome's
  //! failures and the next is taken.
  virtual void add(const EngineDocument& document) = 0;
};

//! Makes the documents of a rebuild into the sink; a failure abandons it.
using DocumentProducer = std::function<Result<void>(DocumentSink&)>;

//! Creates a new index in `dir` (the directory must exist; an index already
//! there is replaced) holding the documents `produce` adds, written with one
//! writer and one commit: nothing is committed when `produce` fails. Values
//! as in `write_documents`.
Result<WriteOutcome> build_index(const std::filesystem::path& dir, const DocumentProducer& produce);
Result<WriteOutcome> build_index(const std::filesystem::path& dir, const std::vector<EngineDocument>& documents);

}  // namespace morvane::worker::search
