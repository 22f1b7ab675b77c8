// The PostgreSQL tool: one SQL statement on the user's database, its rows as
// a TABLE.
//
// A read-only call (the default) passes five guards: the statement's first
// word, after comments, must be SELECT, WITH, SHOW, EXPLAIN, VALUES or TABLE
// (any other word is refused); a statement that calls any function but the
// known side-effect-free ones, shows a setting or names a catalog relation
// off their tables waits for the user's approval (postgresql_read_rules.h);
// a statement that runs unasked is first analysed by the server, nothing of
// it planned or run, and when what it uses (views, policies, indexes,
// partition keys, children, checks and the types things hold followed), or
// a literal in it, holds code of the database's own or anything off the
// tables (postgresql_uses.h) it is not run: the answer says it needs the
// user's approval, which a call with read_only=false asks for; else it runs
// from the judged view itself; the statement is sent alone, so a second one
// cannot ride along; and the session is opened read-only, which also stops
// a data-modifying WITH or a write hidden in a function (an unasked read's
// judging alone defines its temporary view in a transaction that then turns
// read-only before the statement runs, its temporary files bounded where the
// role may set that, else its time-out at most 30 seconds; on a standby in
// recovery, or for a role without TEMP, nothing is defined: the statement is
// prepared in a read-only transaction and the server's printed analysis of
// it is judged instead, postgresql_uses.h). An answer whose
// rows cost more than the result bound (sql_task.h) is not kept: the call
// fails "Result too large". A call with
// `read_only` false waits for the user's approval (approval_rules.h) and runs
// its one statement in an ordinary session.
//
// Thread: each call blocks its thread until the server answers or the
// time-out cancels the query on the server.
#pragma once

#include <string_view>

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! Whether `query` may run under read_only: after leading blanks and
//! comments ("--" to the line's end; "/* */", nested as the server nests
//! them), its first word, in any case, is one of SELECT, WITH, SHOW, EXPLAIN,
//! VALUES, TABLE. An unclosed comment, an empty text or anything else: no.
bool is_read_only_query(std::string_view query);

//! postgresql.sql_query: the connection fields `postgresql_host`,
//! `postgresql_port`, `postgresql_user`, `postgresql_password` and
//! `postgresql_database` set by the tool executor, then `query` (required),
//! `database` (else the entry's), `timeout_seconds` (30; at most 600) and
//! `read_only` (true). Success echoes `query` and `database`, failure `query`.
OrderedJson execute_postgresql_sql_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The one tool.
FamilyToolRegistry postgresql_tool_registry();

}  // namespace morvane::worker::tools
