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

template <class F>
F resolve_libpq(const char* name) {
  return libpq_library().function<F>(name);
}

//! Why libpq is unavailable, as one line libpq would end with a newline.
const char* libpq_unavailable() {
  static const std::string text = "PostgreSQL client library unavailable: " + libpq_library().error() + "\n";
  return text.c_str();
}

}  // namespace

// The real function of the same name, looked up once.
#define MORVANE_REAL_LIBPQ(name) static const auto real = resolve_libpq<decltype(&::name)>(#name)

extern "C" {

PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  MORVANE_REAL_LIBPQ(PQconnectdbParams);
  return real != nullptr ? real(keywords, values, expand_dbname) : nullptr;
}

ConnStatusType PQstatus(const PGconn* connection) {
  MORVANE_REAL_LIBPQ(PQstatus);
  return real != nullptr ? real(connection) : CONNECTION_BAD;
}

char* PQerrorMessage(const PGconn* connection) {
  MORVANE_REAL_LIBPQ(PQerrorMessage);
  return real != nullptr ? real(connection) : const_cast<char*>(libpq_unavailable());
}

void PQfinish(PGconn* connection) {
  MORVANE_REAL_LIBPQ(PQfinish);
  if (real != nullptr) real(connection);
}

int PQsendQueryParams(PGconn* connection, const char* command, int param_count, const Oid* param_types,
                      const char* const* param_values, const int* param_lengths, const int* param_formats,
                      int result_format) {
  MORVANE_REAL_LIBPQ(PQsendQueryParams);
  return real != nullptr ? real(connection, command, param_count, param_types, param_values, param_lengths,
                                param_formats, result_format)
                         : 0;
}

int PQsetSingleRowMode(PGconn* connection) {
  MORVANE_REAL_LIBPQ(PQsetSingleRowMode);
  return real != nullptr ? real(connection) : 0;
}

PGresult* PQgetResult(PGconn* connection) {
  MORVANE_REAL_LIBPQ(PQgetResult);
  return real != nullptr ? real(connection) : nullptr;
}

void PQclear(PGresult* result) {
  MORVANE_REAL_LIBPQ(PQclear);
  if (real != nullptr) real(result);
}

ExecStatusType PQresultStatus(const PGresult* result) {
  MORVANE_REAL_LIBPQ(PQresultStatus);
  return real != nullptr ? real(result) : PGRES_FATAL_ERROR;
}

char* PQresultErrorMessage(const PGresult* result) {
  MORVANE_REAL_LIBPQ(PQresultErrorMessage);
  return real != nullptr ? real(result) : const_cast<char*>(libpq_unavailable());
}

char* PQresultErrorField(const PGresult* result, int field_code) {
  MORVANE_REAL_LIBPQ(PQresultErrorField);
  return real != nullptr ? real(result, field_code) : nullptr;
}

int PQntuples(const PGresult* result) {
  MORVANE_REAL_LIBPQ(PQntuples);
  return real != nullptr ? real(result) : 0;
}

int PQnfields(const PGresult* result) {
  MORVANE_REAL_LIBPQ(PQnfields);
  return real != nullptr ? real(result) : 0;
}

char* PQfname(const PGresult* result, int field) {
  MORVANE_REAL_LIBPQ(PQfname);
  return real != nullptr ? real(result, field) : nullptr;
}

char* PQgetvalue(const PGresult* result, int row, int field) {
  MORVANE_REAL_LIBPQ(PQgetvalue);
  return real != nullptr ? real(result, row, field) : nullptr;
}

int PQgetlength(const PGresult* result, int row, int field) {
  MORVANE_REAL_LIBPQ(PQgetlength);
  return real != nullptr ? real(result, row, field) : 0;
}

int PQgetisnull(const PGresult* result, int row, int field) {
  MORVANE_REAL_LIBPQ(PQgetisnull);
  return real != nullptr ? real(result, row, field) : 1;
}

PGcancel* PQgetCancel(PGconn* connection) {
  MORVANE_REAL_LIBPQ(PQgetCancel);
  return real != nullptr ? real(connection) : nullptr;
}

int PQcancel(PGcancel* cancel, char* error_buffer, int error_buffer_size) {
  MORVANE_REAL_LIBPQ(PQcancel);
  return real != nullptr ? real(cancel, error_buffer, error_buffer_size) : 0;
}

void PQfreeCancel(PGcancel* cancel) {
  MORVANE_REAL_LIBPQ(PQfreeCancel);
  if (real != nullptr) real(cancel);
}

}  // extern "C"

#undef MORVANE_REAL_LIBPQ
