// A MongoDB deployment reached through libmongoc with the user's connection
// string; a new client per call, closed after it. Documents come back as
// relaxed extended JSON. Each find carries the server-side time limit
// (`maxTimeMS`), and the client's socket and server-selection time-outs end
// a call the server does not. Error texts never carry the password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/errors.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! A find that ran past its time limit.
//! What a failed MongoDB call tells: its cause (a refused connection, a
//! server that did not answer in time, refused credentials) and the
//! driver's own words, without secrets.
std::string mongodb_failure_text(const std::string& driver_words);

class MongoTimeout : public ToolkitError {
 public:
  using ToolkitError::ToolkitError;
};

//! A sort order: field names with their direction (1 or -1).
using MongoSort = std::vector<std::pair<std::string, int>>;

//! Reads a literal list of (field, direction) pairs, as in
//! `[("created_at", -1), ['name', 1]]`: brackets, parentheses, quoted
//! strings and integers only; nothing is evaluated. Throws ToolkitError on
//! anything else.
MongoSort parse_sort_literal(std::string_view text);

class MongoDBProcessor : public Processor {
 public:
  static constexpr int64_t kDefaultTimeoutSeconds = 120;
  //! The answer's documents are cut past this many bytes of JSON.
  static constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

  explicit MongoDBProcessor(std::string connection_string);

  //! Asks the server for its build information; throws "MongoDB Connection
  //! Error:: " and mongodb_failure_text's words on failure.
  bool test_connection() override;
  //! find with `filters`, `projection` (null: every field), `sort` (sent only
  //! when non-empty), `limit` (0: none) and maxTimeMS of the time-out.
  std::vector<Json> get_query_result(const std::string& database, const std::string& collection,
                                     const Json& filters, const Json& projection, const MongoSort& sort,
                                     int64_t limit, int64_t timeout_seconds = kDefaultTimeoutSeconds);
  //! The names of the deployment's databases (listDatabases).
  std::vector<std::string> list_database_names(int64_t timeout_seconds = kDefaultTimeoutSeconds);
  //! The names of the collections of `database` (listCollections).
  std::vector<std::string> list_collection_names(const std::string& database,
                                                 int64_t timeout_seconds = kDefaultTimeoutSeconds);
  //! The number of documents matching `filters` (the count command).
  int64_t get_query_result_count(const std::string& database, const std::string& collection, const Json& filters,
                                 int64_t timeout_seconds = kDefaultTimeoutSeconds);

 private:
  std::string connection_string_;
};

}  // namespace morvane::toolkit
