// The libpq functions the PostgreSQL processor calls, each forwarding to the
// library opened on its first use (common/lazy_library.h). libpq brings in
// Kerberos, LDAP and TLS with it: a worker that never queries PostgreSQL
// neither maps them nor runs their initialisers at its start.
//
// The program is not linked against libpq, so these definitions are the only
// ones it sees. When the library cannot be opened no connection is made, the
// way libpq reports a failed connect: PQconnectdbParams answers no
// connection, PQstatus a bad one, and PQerrorMessage says why.
#include <libpq-fe.h>

#include <string>

#include "common/lazy_library.h"

namespace {

morvane::LazyLibrary& libpq_library() {
  static morvane::LazyLibrary library{"libpq.so.5"};
  return library;
}

//! Why libpq is unavailable, as one line libpq would end with a newline.
const char* libpq_unavailable() { return libpq_library().unavailable_text("PostgreSQL client library", "\n"); }

}  // namespace

// One forwarding definition per function (common/lazy_library.h).
#define MORVANE_LIBPQ_FORWARD(...) MORVANE_LAZY_FORWARD(libpq_library(), __VA_ARGS__)

extern "C" {

MORVANE_LIBPQ_FORWARD(PGconn*, PQconnectdbParams,
                      (const char* const* keywords, const char* const* values, int expand_dbname),
                      (keywords, values, expand_dbname), nullptr)

MORVANE_LIBPQ_FORWARD(ConnStatusType, PQstatus, (const PGconn* connection), (connection), CONNECTION_BAD)

MORVANE_LIBPQ_FORWARD(char*, PQerrorMessage, (const PGconn* connection), (connection),
                      const_cast<char*>(libpq_unavailable()))

MORVANE_LIBPQ_FORWARD(void, PQfinish, (PGconn* connection), (connection), void())

MORVANE_LIBPQ_FORWARD(int, PQsendQueryParams,
                      (PGconn* connection, const char* command, int param_count, const Oid* param_types,
                       const char* const* param_values, const int* param_lengths, const int* param_formats,
                       int result_format),
                      (connection, command, param_count, param_types, param_values, param_lengths, param_formats,
                       result_format),
                      0)

MORVANE_LIBPQ_FORWARD(int, PQsendPrepare,
                      (PGconn* connection, const char* name, const char* query, int param_count,
                       const Oid* param_types),
                      (connection, name, query, param_count, param_types), 0)

MORVANE_LIBPQ_FORWARD(int, PQsendDescribePrepared, (PGconn* connection, const char* name), (connection, name), 0)

MORVANE_LIBPQ_FORWARD(int, PQsendQueryPrepared,
                      (PGconn* connection, const char* name, int param_count, const char* const* param_values,
                       const int* param_lengths, const int* param_formats, int result_format),
                      (connection, name, param_count, param_values, param_lengths, param_formats, result_format), 0)

MORVANE_LIBPQ_FORWARD(int, PQsendQuery, (PGconn* connection, const char* command), (connection, command), 0)

MORVANE_LIBPQ_FORWARD(int, PQsetSingleRowMode, (PGconn* connection), (connection), 0)

MORVANE_LIBPQ_FORWARD(int, PQenterPipelineMode, (PGconn* connection), (connection), 0)
MORVANE_LIBPQ_FORWARD(int, PQexitPipelineMode, (PGconn* connection), (connection), 0)
MORVANE_LIBPQ_FORWARD(int, PQpipelineSync, (PGconn* connection), (connection), 0)

MORVANE_LIBPQ_FORWARD(PGresult*, PQgetResult, (PGconn* connection), (connection), nullptr)

MORVANE_LIBPQ_FORWARD(void, PQclear, (PGresult* result), (result), void())

MORVANE_LIBPQ_FORWARD(ExecStatusType, PQresultStatus, (const PGresult* result), (result), PGRES_FATAL_ERROR)

MORVANE_LIBPQ_FORWARD(char*, PQresultErrorMessage, (const PGresult* result), (result),
                      const_cast<char*>(libpq_unavailable()))

MORVANE_LIBPQ_FORWARD(char*, PQresultErrorField, (const PGresult* result, int field_code), (result, field_code),
                      nullptr)

MORVANE_LIBPQ_FORWARD(int, PQntuples, (const PGresult* result), (result), 0)

MORVANE_LIBPQ_FORWARD(int, PQnfields, (const PGresult* result), (result), 0)

MORVANE_LIBPQ_FORWARD(PGTransactionStatusType, PQtransactionStatus, (const PGconn* connection), (connection),
                      PQTRANS_UNKNOWN)

MORVANE_LIBPQ_FORWARD(int, PQsocket, (const PGconn* connection), (connection), -1)

MORVANE_LIBPQ_FORWARD(int, PQserverVersion, (const PGconn* connection), (connection), 0)


MORVANE_LIBPQ_FORWARD(char*, PQfname, (const PGresult* result, int field), (result, field), nullptr)

MORVANE_LIBPQ_FORWARD(Oid, PQftype, (const PGresult* result, int column), (result, column), 0)

MORVANE_LIBPQ_FORWARD(char*, PQgetvalue, (const PGresult* result, int row, int field), (result, row, field), nullptr)

MORVANE_LIBPQ_FORWARD(int, PQgetlength, (const PGresult* result, int row, int field), (result, row, field), 0)

MORVANE_LIBPQ_FORWARD(int, PQgetisnull, (const PGresult* result, int row, int field), (result, row, field), 1)

MORVANE_LIBPQ_FORWARD(PGcancel*, PQgetCancel, (PGconn* connection), (connection), nullptr)

MORVANE_LIBPQ_FORWARD(int, PQcancel, (PGcancel* cancel, char* error_buffer, int error_buffer_size),
                      (cancel, error_buffer, error_buffer_size), 0)

MORVANE_LIBPQ_FORWARD(void, PQfreeCancel, (PGcancel* cancel), (cancel), void())

MORVANE_LIBPQ_FORWARD(PQnoticeReceiver, PQsetNoticeReceiver,
                      (PGconn* connection, PQnoticeReceiver receiver, void* argument), (connection, receiver, argument),
                      nullptr)

}  // extern "C"

#undef MORVANE_LIBPQ_FORWARD
