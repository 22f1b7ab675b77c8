// Which statements of the PostgreSQL tool run without asking when the call
// keeps `read_only`: a read-only session stops writes to tables, but not
// what a function does beside its result (large objects, signals to other
// sessions, dblink's own connections, advisory locks, file reads). So a
// statement runs unasked only when it is one read statement that calls
// nothing but functions known to have no side effect; everything else waits
// for the user's approval like any write. What the text cannot show (a view,
// an operator or a cast the database defines, calling any function) the
// read-only session alone still fences.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace morvane::worker::tools {

//! Whether `query` may run under read_only without asking. It is read as
//! the server reads it: blanks, `--` and nested `/* */` comments, strings
//! ('...', E'...', U&'...', B'...', X'...', N'...', $tag$...$tag$) and
//! quoted identifiers ("..."), so that names inside them are not calls. It
//! passes only when all of these hold:
//! - at most 64 KiB long, parentheses at most 128 deep, every string,
//!   comment and quoted identifier closed, no parameter ($1), no backslash in
//!   a plain string (whose meaning would depend on the server's
//!   standard_conforming_strings), no character the server's lexer would
//!   not take;
//! - one statement (`;` only at the end), whose first word is SELECT, WITH,
//!   VALUES, TABLE, SHOW or EXPLAIN, with no INSERT, UPDATE, DELETE, MERGE,
//!   INTO, SHARE (a locking clause) anywhere;
//! - every name followed by `(` is either grammar (IN, EXISTS, OVER, FILTER,
//!   AS alias(columns), a `::` type's modifier, a WITH [RECURSIVE] name's
//!   columns, ...) or an unqualified function of the side-effect-free table
//!   (count, now, coalesce, lower, to_char, jsonb_build_object,
//!   pg_size_pretty, generate_series, ...). A schema-qualified name, a
//!   quoted name that is not written exactly as the table has it, or any
//!   other function asks.
bool is_known_read_query(std::string_view query);

}  // namespace morvane::worker::tools
