// The libmongoc and libbson functions the MongoDB processor calls, each
// forwarding to the driver opened on its first use (common/lazy_library.h).
// Loading libmongoc initialises it there and then (SASL with its plugins,
// TLS, ICU for SASLprep): a worker that never reaches a MongoDB deployment
// pays none of that at its start.
//
// The program is not linked against the driver, so these definitions are the
// only ones it sees. A driver that cannot be loaded fails the call with a
// ToolkitError that says why.
#include <mongoc/mongoc.h>

#include <string>

#include "common/lazy_library.h"
#include "core/errors.h"

namespace morvane::toolkit {

namespace {

// One library object serves the whole process. The function-local static is built on the first
// call, from whichever thread makes it, and the language guarantees that construction happens
// once. Every forward below looks its symbol up through this object.
LazyLibrary& mongo_driver() {
  // libbson's functions are found through libmongoc, which depends on it.
  static LazyLibrary library{"libmongoc-1.0.so.0"};
  return library;
}

// Looks up `name` in the driver as a function of type F. A null result throws a ToolkitError. The
// loader's own error text is preferred; when that text is empty, the message falls back to "no "
// and the symbol, as in "MongoDB driver unavailable: no mongoc_init".
template <class F>
F resolve_mongo(const char* name) {
  const auto function = mongo_driver().function<F>(name);
  // A null pointer covers both a library that would not open and one that opened without this
  // symbol. This check cannot tell the two apart, so the message relies on the loader's error
  // text.
  if (function == nullptr) {
    const std::string cause = mongo_driver().error();
    // The throw reaches whatever driver call caused the lookup; for the processor that is usually
    // mongoc_init, called through init_driver when the first Connection is made.
    throw ToolkitError("MongoDB driver unavailable: " + (cause.empty() ? std::string("no ") + name : cause));
  }
  return function;
}

}  // namespace

}  // namespace morvane::toolkit

// One forwarding definition: `params` as declared, `args` their names.
#define MORVANE_MONGO_FORWARD(result, name, params, args)                                    \
  result name params {                                                                       \
    static const auto real = morvane::toolkit::resolve_mongo<decltype(&::name)>(#name);            \
    return real args;                                                                        \
  }

extern "C" {

// Each forward keeps its resolved pointer in a function-local static, so the symbol is looked up
// on the first call only. If that lookup throws, the static stays uninitialised and the next call
// tries again. The pointer type comes from the header's declaration through decltype(&::name), so
// mongoc.h and these parameter lists must agree. The definitions have C linkage, so the
// processor's ordinary calls to these names bind here.
MORVANE_MONGO_FORWARD(void, mongoc_init, (void), ())
MORVANE_MONGO_FORWARD(void, mongoc_log_set_handler, (mongoc_log_func_t log_func, void* user_data),
                      (log_func, user_data))
MORVANE_MONGO_FORWARD(mongoc_uri_t*, mongoc_uri_new_with_error, (const char* uri_string, bson_error_t* error),
                      (uri_string, error))
MORVANE_MONGO_FORWARD(const char*, mongoc_uri_get_password, (const mongoc_uri_t* uri), (uri))
MORVANE_MONGO_FORWARD(bool, mongoc_uri_set_option_as_int32, (mongoc_uri_t* uri, const char* option, int32_t value),
                      (uri, option, value))
MORVANE_MONGO_FORWARD(int32_t, mongoc_uri_get_option_as_int32,
                      (const mongoc_uri_t* uri, const char* option, int32_t fallback), (uri, option, fallback))
MORVANE_MONGO_FORWARD(void, mongoc_uri_destroy, (mongoc_uri_t* uri), (uri))
MORVANE_MONGO_FORWARD(mongoc_client_t*, mongoc_client_new_from_uri_with_error,
                      (const mongoc_uri_t* uri, bson_error_t* error), (uri, error))
MORVANE_MONGO_FORWARD(bool, mongoc_client_set_error_api, (mongoc_client_t* client, int32_t version),
                      (client, version))
MORVANE_MONGO_FORWARD(void, mongoc_client_destroy, (mongoc_client_t* client), (client))
MORVANE_MONGO_FORWARD(bool, mongoc_client_command_simple,
                      (mongoc_client_t* client, const char* db_name, const bson_t* command,
                       const mongoc_read_prefs_t* read_prefs, bson_t* reply, bson_error_t* error),
                      (client, db_name, command, read_prefs, reply, error))
MORVANE_MONGO_FORWARD(mongoc_collection_t*, mongoc_client_get_collection,
                      (mongoc_client_t* client, const char* db, const char* collection), (client, db, collection))
MORVANE_MONGO_FORWARD(char**, mongoc_client_get_database_names_with_opts,
                      (mongoc_client_t* client, const bson_t* opts, bson_error_t* error), (client, opts, error))
MORVANE_MONGO_FORWARD(mongoc_database_t*, mongoc_client_get_database, (mongoc_client_t* client, const char* name),
                      (client, name))
MORVANE_MONGO_FORWARD(void, mongoc_database_destroy, (mongoc_database_t* database), (database))
MORVANE_MONGO_FORWARD(char**, mongoc_database_get_collection_names_with_opts,
                      (mongoc_database_t* database, const bson_t* opts, bson_error_t* error),
                      (database, opts, error))
MORVANE_MONGO_FORWARD(void, mongoc_collection_destroy, (mongoc_collection_t* collection), (collection))
MORVANE_MONGO_FORWARD(mongoc_cursor_t*, mongoc_collection_find_with_opts,
                      (mongoc_collection_t* collection, const bson_t* filter, const bson_t* opts,
                       const mongoc_read_prefs_t* read_prefs),
                      (collection, filter, opts, read_prefs))
MORVANE_MONGO_FORWARD(bool, mongoc_cursor_next, (mongoc_cursor_t* cursor, const bson_t** bson), (cursor, bson))
MORVANE_MONGO_FORWARD(bool, mongoc_cursor_error, (mongoc_cursor_t* cursor, bson_error_t* error), (cursor, error))
MORVANE_MONGO_FORWARD(void, mongoc_cursor_destroy, (mongoc_cursor_t* cursor), (cursor))

MORVANE_MONGO_FORWARD(bson_t*, bson_new_from_json, (const uint8_t* data, ssize_t len, bson_error_t* error),
                      (data, len, error))
MORVANE_MONGO_FORWARD(char*, bson_as_relaxed_extended_json, (const bson_t* bson, size_t* length), (bson, length))
MORVANE_MONGO_FORWARD(void, bson_free, (void* mem), (mem))
MORVANE_MONGO_FORWARD(void, bson_destroy, (bson_t* bson), (bson))
MORVANE_MONGO_FORWARD(bson_t*, bson_copy, (const bson_t* bson), (bson))
MORVANE_MONGO_FORWARD(bool, bson_append_document_begin,
                      (bson_t* bson, const char* key, int key_length, bson_t* child), (bson, key, key_length, child))
MORVANE_MONGO_FORWARD(bool, bson_append_document_end, (bson_t* bson, bson_t* child), (bson, child))
MORVANE_MONGO_FORWARD(bool, bson_append_int32, (bson_t* bson, const char* key, int key_length, int32_t value),
                      (bson, key, key_length, value))
MORVANE_MONGO_FORWARD(bool, bson_iter_init_find, (bson_iter_t* iter, const bson_t* bson, const char* key),
                      (iter, bson, key))
MORVANE_MONGO_FORWARD(bson_type_t, bson_iter_type, (const bson_iter_t* iter), (iter))
MORVANE_MONGO_FORWARD(int64_t, bson_iter_as_int64, (const bson_iter_t* iter), (iter))
MORVANE_MONGO_FORWARD(void, bson_strfreev, (char** strv), (strv))

}  // extern "C"

#undef MORVANE_MONGO_FORWARD
