// The MariaDB client functions the connection-string processor calls, each
// forwarding to libmariadb opened on its first use (common/lazy_library.h): a
// worker that never reaches a MySQL or MariaDB server neither maps it (with
// its TLS and plugin loader) nor runs its initialisers at its start.
//
// The program is not linked against libmariadb, so these definitions are the
// only ones it sees. When the library cannot be opened, mysql_init still
// hands out a handle, one that never connects: mysql_real_connect fails and
// mysql_error says why, the way the client reports a connection it could not
// make.
#include <errmsg.h>
#include <mysql.h>

#include <string>

#include "common/lazy_library.h"

namespace {

morvane::LazyLibrary& mariadb_library() {
  static morvane::LazyLibrary library{"libmariadb.so.3"};
  return library;
}

//! The one handle handed out while the library is unavailable.
MYSQL unavailable_handle;

const char* mariadb_unavailable() { return mariadb_library().unavailable_text("MariaDB client library"); }

}  // namespace

// One forwarding definition per function (common/lazy_library.h).
#define MORVANE_MARIADB_FORWARD(...) MORVANE_LAZY_FORWARD(mariadb_library(), __VA_ARGS__)

extern "C" {

MORVANE_MARIADB_FORWARD(MYSQL*, mysql_init, (MYSQL * mysql), (mysql), &unavailable_handle)
MORVANE_MARIADB_FORWARD(int, mysql_options, (MYSQL * mysql, enum mysql_option option, const void* arg),
                        (mysql, option, arg), 1)
MORVANE_MARIADB_FORWARD(MYSQL*, mysql_real_connect,
                        (MYSQL * mysql, const char* host, const char* user, const char* passwd, const char* db,
                         unsigned int port, const char* unix_socket, unsigned long clientflag),
                        (mysql, host, user, passwd, db, port, unix_socket, clientflag), nullptr)
MORVANE_MARIADB_FORWARD(void, mysql_close, (MYSQL * sock), (sock), void())
MORVANE_MARIADB_FORWARD(unsigned int, mysql_errno, (MYSQL * mysql), (mysql), CR_UNKNOWN_ERROR)
MORVANE_MARIADB_FORWARD(const char*, mysql_error, (MYSQL * mysql), (mysql), mariadb_unavailable())
MORVANE_MARIADB_FORWARD(int, mysql_query, (MYSQL * mysql, const char* q), (mysql, q), 1)
MORVANE_MARIADB_FORWARD(int, mysql_real_query, (MYSQL * mysql, const char* q, unsigned long length),
                        (mysql, q, length), 1)
MORVANE_MARIADB_FORWARD(MYSQL_RES*, mysql_use_result, (MYSQL * mysql), (mysql), nullptr)
MORVANE_MARIADB_FORWARD(unsigned int, mysql_field_count, (MYSQL * mysql), (mysql), 0)
MORVANE_MARIADB_FORWARD(void, mysql_free_result, (MYSQL_RES * result), (result), void())
MORVANE_MARIADB_FORWARD(unsigned int, mysql_num_fields, (MYSQL_RES * res), (res), 0)
MORVANE_MARIADB_FORWARD(MYSQL_FIELD*, mysql_fetch_fields, (MYSQL_RES * res), (res), nullptr)
MORVANE_MARIADB_FORWARD(MYSQL_ROW, mysql_fetch_row, (MYSQL_RES * result), (result), nullptr)
MORVANE_MARIADB_FORWARD(unsigned long*, mysql_fetch_lengths, (MYSQL_RES * result), (result), nullptr)
MORVANE_MARIADB_FORWARD(int, mariadb_cancel, (MYSQL * mysql), (mysql), 1)

}  // extern "C"

#undef MORVANE_MARIADB_FORWARD
