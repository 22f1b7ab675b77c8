/*
 * Runs MongoDB reads through libmongoc, and every call opens its own Connection whose time-outs
 * follow the call's time-out. Json filters and options become BSON, and answers come back as
 * relaxed extended JSON. Driver errors leave through Connection::fail, either as MongoTimeout or
 * as a ToolkitError worded by mongodb_failure_text, with the password removed. parse_sort_literal
 * reads a bracketed list of (field, direction) pairs into the MongoSort that get_query_result
 * appends to its options.
 */
#include "families/mongodb/mongodb_processor.h"

#include <mongoc/mongoc.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/framework/store_text.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// parse_sort_literal rejects longer text before the reader runs.
constexpr size_t kMaxSortText = 4096;
// Beyond the server's limit, so its own time-out answer arrives first.
constexpr int64_t kClientMarginMs = 5000;
// MaxTimeMSExpired.
constexpr uint32_t kTimeLimitCode = 50;

// call_once runs mongoc_init and sets the log handler once per process, whichever thread opens the
// first Connection. If mongoc_init throws because the driver cannot be loaded, the flag stays
// unset and the next Connection tries again.
void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own lines go to the toolkit's log (never standard output),
    // its chatter below warnings nowhere.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          // libmongoc's levels grow less severe as they rise: error, critical, warning, then
          // message, info, debug and trace. This check keeps warnings and anything worse.
          if (level > MONGOC_LOG_LEVEL_WARNING) return;
          log_warning(std::string("MongoDB driver (") + domain + "): " + cut_for_log(message, 500));
        },
        nullptr);
  });
}

// These deleters let unique_ptr own the driver's handles. Locals are destroyed in reverse order,
// so a cursor goes before its collection, and both go before the Connection's client.
struct UriFree {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
struct ClientFree {
  void operator()(mongoc_client_t* client) const { mongoc_client_destroy(client); }
};
struct CollectionFree {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
struct CursorFree {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};
//! An owned BSON document (bson_t carries an alignment attribute that a
//! smart pointer's template argument would drop).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* document = nullptr) : document_(document) {}
  BsonPtr(BsonPtr&& other) noexcept : document_(std::exchange(other.document_, nullptr)) {}
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  BsonPtr& operator=(BsonPtr&&) = delete;
  ~BsonPtr() {
    if (document_ != nullptr) bson_destroy(document_);
  }
  bson_t* get() const { return document_; }
  explicit operator bool() const { return document_ != nullptr; }

 private:
  bson_t* document_;
};

//! A client for one call, its time-outs no longer than the call's.
class Connection {
 public:
  Connection(const std::string& connection_string, int64_t timeout_ms) {
    init_driver();
    bson_error_t error;
    uri_.reset(mongoc_uri_new_with_error(connection_string.c_str(), &error));
    // libmongoc's parse errors may quote the string: none of it is shown.
    if (!uri_) throw ToolkitError("Invalid MongoDB connection string");
    // The password is copied before the client is made, so even the client-creation error below
    // can be scrubbed of it.
    if (const char* password = mongoc_uri_get_password(uri_.get())) password_ = password;
    // The socket time-out is the call's time-out plus the margin, clamped to int32: a 30 s call
    // gives 30000 + 5000 = 35000 ms.
    const int32_t limit = static_cast<int32_t>(std::min<int64_t>(timeout_ms + kClientMarginMs, INT32_MAX));
    mongoc_uri_set_option_as_int32(uri_.get(), MONGOC_URI_SOCKETTIMEOUTMS, limit);
    // A smaller value from the connection string is kept, and a larger one is lowered to the
    // limit. For example, 60000 in the string with a limit of 35000 gives 35000; with no value
    // set, the limit itself is read back as the fallback.
    const int32_t selection = mongoc_uri_get_option_as_int32(uri_.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, limit);
    mongoc_uri_set_option_as_int32(uri_.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, std::min(selection, limit));
    client_.reset(mongoc_client_new_from_uri_with_error(uri_.get(), &error));
    if (!client_) throw ToolkitError(scrub(error.message));
    mongoc_client_set_error_api(client_.get(), MONGOC_ERROR_API_VERSION_2);
  }

  mongoc_client_t* client() const { return client_.get(); }

  //! `text` without the connection's password.
  std::string scrub(std::string text) const { return hide_secrets(std::move(text), {password_}); }

  [[noreturn]] void fail(const bson_error_t& error) const {
    const std::string text = scrub(error.message);
    // Two cases count as a time-out. One is code 50 in any domain, which the server sends when
    // maxTimeMS runs out; the other is a socket error on the stream, the kind the socket time-out
    // above raises.
    if (error.code == kTimeLimitCode || (error.domain == MONGOC_ERROR_STREAM && error.code == MONGOC_ERROR_STREAM_SOCKET)) {
      throw MongoTimeout(text);
    }
    throw ToolkitError(mongodb_failure_text(text));
  }

 private:
  std::unique_ptr<mongoc_uri_t, UriFree> uri_;
  std::unique_ptr<mongoc_client_t, ClientFree> client_;
  std::string password_;
};

// Conversion goes through JSON text: the Json is dumped and libbson parses it back.
BsonPtr to_bson(const Json& value) {
  const std::string text = value.dump();
  bson_error_t error;
  BsonPtr document(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<ssize_t>(text.size()), &error));
  if (!document) throw ToolkitError(std::string("Invalid MongoDB document: ") + error.message);
  return document;
}

Json to_json(const bson_t* document) {
  size_t length = 0;
  char* text = bson_as_relaxed_extended_json(document, &length);
  if (text == nullptr) throw ToolkitError("A MongoDB document could not be read as JSON");
  // `owned` frees the text with bson_free even when the parse below fails and throws.
  std::unique_ptr<char, decltype(&bson_free)> owned(text, &bson_free);
  auto parsed = http::parse_json(std::string_view(text, length));
  if (!parsed) throw ToolkitError("A MongoDB document could not be read as JSON");
  return std::move(*parsed);
}

// Converts seconds to milliseconds, capping positive values at a day. For example, 120 gives
// 120000, 100000 gives 86400000, and 0 or a negative value gives kDefaultTimeoutSeconds * 1000.
int64_t timeout_ms_of(int64_t seconds) {
  return (seconds > 0 ? std::min<int64_t>(seconds, 86'400) : MongoDBProcessor::kDefaultTimeoutSeconds) * 1000;
}

// The literal reader.
class SortReader {
 public:
  explicit SortReader(std::string_view text) : text_(text) {}

  // Reads a whole literal: "[('ts', -1), [\"id\", 1]]" gives {{"ts", -1}, {"id", 1}}, and "[]"
  // gives an empty sort. Blanks may appear between tokens, but anything after the closing bracket
  // fails.
  MongoSort read() {
    MongoSort sort;
    expect('[');
    if (!take(']')) {
      do {
        if (peek() == ']') break;  // a trailing comma
        sort.push_back(pair());
      } while (take(','));
      expect(']');
    }
    skip_blanks();
    if (at_ != text_.size()) fail();
    return sort;
  }

 private:
  // A pair opens with '(' or '[' and must close with the matching kind. A comma after the
  // direction is allowed, as in ("a", 1,).
  std::pair<std::string, int> pair() {
    // The comma operator runs expect('[') and then yields ']', so a pair with neither opener fails
    // here.
    const char close = take('(') ? ')' : (expect('['), ']');
    std::string field = quoted();
    expect(',');
    const int direction = integer();
    take(',');
    expect(close);
    return {std::move(field), direction};
  }
  // Single or double quotes are accepted, but not escapes. A backslash fails, as does a missing
  // closing quote; an empty name "" is accepted.
  std::string quoted() {
    skip_blanks();
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) fail();
    const char quote = text_[at_++];
    std::string value;
    while (at_ < text_.size() && text_[at_] != quote) {
      if (text_[at_] == '\\') fail();
      value += text_[at_++];
    }
    if (at_ >= text_.size()) fail();
    ++at_;
    return value;
  }
  // At most three digits are read, so stoi never sees a long run. The value must be 1 with an
  // optional sign: "-1", "+1" and "001" pass, while "2" and "1000" (read as 100) fail.
  int integer() {
    skip_blanks();
    bool negative = false;
    if (at_ < text_.size() && (text_[at_] == '-' || text_[at_] == '+')) negative = text_[at_++] == '-';
    const size_t start = at_;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) && at_ - start < 3) ++at_;
    if (at_ == start) fail();
    const int value = std::stoi(std::string(text_.substr(start, at_ - start)));
    if (value != 1) fail();
    return negative ? -value : value;
  }
  void skip_blanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  char peek() {
    skip_blanks();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void expect(char c) {
    if (!take(c)) fail();
  }
  [[noreturn]] void fail() const {
    throw ToolkitError("order_by_field must be a list of (field, direction) pairs, direction 1 or -1");
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Blank text means no sort, and get_query_result then leaves the sort out of its options.
MongoSort parse_sort_literal(std::string_view text) {
  if (text.size() > kMaxSortText) throw ToolkitError("order_by_field is too long");
  if (is_blank(text)) return {};
  return SortReader(text).read();
}

MongoDBProcessor::MongoDBProcessor(std::string connection_string)
    : connection_string_(std::move(connection_string)) {}

// The check runs buildInfo on admin with a 30 s call time-out. Any failure, including the
// Connection's own, comes back under the "MongoDB Connection Error:: " prefix.
bool MongoDBProcessor::test_connection() {
  try {
    Connection connection(connection_string_, timeout_ms_of(30));
    BsonPtr command = to_bson({{"buildInfo", 1}});
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_client_command_simple(connection.client(), "admin", command.get(), nullptr, &reply, &error);
    // libmongoc initialises reply whether or not the command succeeds, so it is destroyed on both
    // paths.
    bson_destroy(&reply);
    if (ok) return true;
    throw ToolkitError(mongodb_failure_text(connection.scrub(error.message)));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("MongoDB Connection Error:: ") + error.what());
  }
}

// The checks run in order, so text naming both a refusal and a time-out counts as refused. For
// example, "Authentication failed." gives "the server refused the credentials: Authentication
// failed.", and empty text gives the cause alone.
std::string mongodb_failure_text(const std::string& driver_words) {
  // A refused connection and a silent server are different faults: a wrong
  // address or a stopped server, against a firewall or a hung one.
  const std::string lower = ascii_lower(driver_words);
  std::string cause;
  if (lower.find("refused") != std::string::npos) {
    cause = "the server refused the connection";
  } else if (lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos) {
    cause = "the server did not answer in time";
  } else if (lower.find("auth") != std::string::npos) {
    cause = "the server refused the credentials";
  } else {
    cause = "the server could not be read";
  }
  return cause + (driver_words.empty() ? std::string() : ": " + driver_words);
}

std::vector<Json> MongoDBProcessor::get_query_result(const std::string& database, const std::string& collection,
                                                     const Json& filters, const Json& projection,
                                                     const MongoSort& sort, int64_t limit, int64_t timeout_seconds) {
  const int64_t timeout_ms = timeout_ms_of(timeout_seconds);
  Connection connection(connection_string_, timeout_ms);
  // A filter that is not an object, such as null or an array, becomes {}, which matches every
  // document.
  BsonPtr filter = to_bson(filters.is_object() ? filters : Json::object());
  // maxTimeMS equals the call's time-out while the socket waits 5 s longer, so a slow query ends
  // with the server's code 50. fail then throws MongoTimeout.
  Json options = {{"maxTimeMS", timeout_ms}};
  // A null projection returns whole documents, and a limit of zero or less sets no limit.
  if (!projection.is_null()) options["projection"] = projection;
  if (limit > 0) options["limit"] = limit;
  BsonPtr opts = to_bson(options);
  if (!sort.empty()) {
    // The order of the pairs is the order of the sort: appended one by one.
    bson_t order;
    bson_append_document_begin(opts.get(), "sort", -1, &order);
    for (const auto& [field, direction] : sort) {
      bson_append_int32(&order, field.c_str(), static_cast<int>(field.size()), direction);
    }
    bson_append_document_end(opts.get(), &order);
  }
  // These are declared after `connection`, so the handle and cursor are destroyed before the
  // client they came from.
  std::unique_ptr<mongoc_collection_t, CollectionFree> handle(
      mongoc_client_get_collection(connection.client(), database.c_str(), collection.c_str()));
  std::unique_ptr<mongoc_cursor_t, CursorFree> cursor(
      mongoc_collection_find_with_opts(handle.get(), filter.get(), opts.get(), nullptr));
  std::vector<Json> documents;
  size_t bytes = 0;
  const bson_t* document = nullptr;
  // Sizes are counted on the raw BSON. Were kMaxAnswerBytes 1000, documents of 400 bytes each
  // would keep two; the third would bring the total to 1200 and end the loop without being kept
  // and without an error.
  while (mongoc_cursor_next(cursor.get(), &document)) {
    bytes += document->len;
    if (bytes > kMaxAnswerBytes) break;
    documents.push_back(to_json(document));
  }
  bson_error_t error;
  // The cursor is checked after the loop, so a cursor that failed midway throws and the documents
  // already read are dropped.
  if (mongoc_cursor_error(cursor.get(), &error)) connection.fail(error);
  return documents;
}

int64_t MongoDBProcessor::get_query_result_count(const std::string& database, const std::string& collection,
                                                 const Json& filters, int64_t timeout_seconds) {
  const int64_t timeout_ms = timeout_ms_of(timeout_seconds);
  Connection connection(connection_string_, timeout_ms);
  BsonPtr command = to_bson({{"count", collection},
                             {"query", filters.is_object() ? filters : Json::object()},
                             {"maxTimeMS", timeout_ms}});
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_client_command_simple(connection.client(), database.c_str(), command.get(), nullptr, &reply, &error);
  // The reply is copied and destroyed before fail can throw, so nothing leaks on failure, and the
  // owned copy is what gets read below.
  BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) connection.fail(error);
  bson_iter_t iter;
  // The count must sit under "n" as a number; bson_iter_as_int64 converts a double or int32 to
  // int64.
  if (bson_iter_init_find(&iter, owned.get(), "n") && BSON_ITER_HOLDS_NUMBER(&iter)) return bson_iter_as_int64(&iter);
  throw ToolkitError("The MongoDB count answer holds no count");
}

namespace {

//! Takes libmongoc's list of names (null-terminated, or null after a
//! failure) and frees it.
std::vector<std::string> take_names(char** names, const Connection& connection, const bson_error_t& error) {
  // After a failure the list is null and fail throws, so there is nothing to free.
  if (names == nullptr) connection.fail(error);
  std::vector<std::string> taken;
  for (char** at = names; *at != nullptr; ++at) taken.emplace_back(*at);
  bson_strfreev(names);
  return taken;
}

}  // namespace

std::vector<std::string> MongoDBProcessor::list_database_names(int64_t timeout_seconds) {
  const int64_t timeout_ms = timeout_ms_of(timeout_seconds);
  Connection connection(connection_string_, timeout_ms);
  bson_error_t error;
  char** names = mongoc_client_get_database_names_with_opts(connection.client(), nullptr, &error);
  return take_names(names, connection, error);
}

std::vector<std::string> MongoDBProcessor::list_collection_names(const std::string& database,
                                                                 int64_t timeout_seconds) {
  const int64_t timeout_ms = timeout_ms_of(timeout_seconds);
  Connection connection(connection_string_, timeout_ms);
  std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)> handle(
      mongoc_client_get_database(connection.client(), database.c_str()), &mongoc_database_destroy);
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(handle.get(), nullptr, &error);
  return take_names(names, connection, error);
}

}  // namespace morvane::toolkit
