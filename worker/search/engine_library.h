// The index engine's own library: Lucene++ and what it pulls in (Boost's
// file system, regular expression and thread libraries, ICU, four
// compression libraries) are mapped and relocated only in a worker that uses
// the index. The search layer carries the library's bytes and opens it the
// first time an engine function is called (engine.cpp); the library hands
// out its functions through one table.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/result.h"
#include "worker/search/engine.h"

namespace morvane::worker::search {

//! The engine functions of engine.h, as the library defines them.
struct EngineFunctions {
  //! The table's size in the library's build: a library of another build
  //! whose table differs is refused.
  std::size_t size;
  Result<std::shared_ptr<const Searcher>> (*open_searcher)(const std::filesystem::path& dir);
  Result<void> (*create_empty_index)(const std::filesystem::path& dir);
  Result<WriteOutcome> (*write_documents)(const std::filesystem::path& dir,
                                          const std::vector<EngineDocument>& documents, bool replace_by_doc_id);
  Result<WriteOutcome> (*build_index)(const std::filesystem::path& dir, const DocumentProducer& produce);
};

//! The name under which the library exports its table's getter, of type
//! `const EngineFunctions* ()`.
inline constexpr const char* kEngineFunctionsSymbol = "morvane_search_engine_functions";

}  // namespace morvane::worker::search
